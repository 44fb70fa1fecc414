// The Capture card's buttons: Save settings, Start capture and Stop.
import { invoke } from "./bridge";
import { errorText, setText } from "./dom";
import { readForm, writeForm } from "./form";
import type { AppConfig } from "./records";
import { state } from "./state";
import { refreshStatus, restartCapture } from "./status";

// A failure of these flows is shown in the jobs card's note until the next rendering.
async function showingFailure(flow: () => Promise<unknown>): Promise<void> {
  try {
    await flow();
  } catch (error) {
    setText("job-hint", errorText(error));
  }
}

async function saveConfig(): Promise<AppConfig> {
  state.currentConfig = await invoke<AppConfig>("save_config", { config: readForm() });
  return state.currentConfig;
}

export const saveSettings = (): Promise<void> =>
  showingFailure(async () => {
    writeForm(await saveConfig());
    // Saving while stopped does not start capture.
    if (state.lastStatus?.running) await restartCapture();
    else await refreshStatus();
  });

export const startCapture = (): Promise<void> =>
  showingFailure(async () => {
    await saveConfig();
    await restartCapture();
  });

export const stopCapture = (): Promise<void> =>
  showingFailure(async () => {
    state.captureError = null;
    await invoke("stop_capture");
    await refreshStatus();
  });
