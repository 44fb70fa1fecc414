// The settings form: the nine controls named after the AppConfig keys they edit.
import { byId } from "./dom";
import type { AppConfig } from "./records";
import { state } from "./state";

const selectKeys = ["mode", "forwardPrinter"] as const;
const textKeys = ["listenAddr", "forwardAddr", "spoolDir", "apiBaseUrl", "issuer", "clientId", "stationId"] as const;

type FormControl = HTMLInputElement | HTMLSelectElement;

export function readForm(): AppConfig {
  const config = { ...(state.currentConfig ?? {}) } as AppConfig;
  for (const key of selectKeys) config[key] = byId<FormControl>(key).value;
  for (const key of textKeys) config[key] = byId<FormControl>(key).value.trim();
  return config;
}

// A select given a value that none of its options has selects nothing, so it reads as empty.
export function writeForm(config: AppConfig): void {
  for (const key of [...selectKeys, ...textKeys]) {
    const control = byId<FormControl>(key);
    const value = config[key] ?? "";
    if (control instanceof HTMLSelectElement) {
      const index = [...control.options].findIndex((option) => option.value === value);
      control.selectedIndex = index;
    } else {
      control.value = value;
    }
  }
}
