// Start-up: the template, the handlers, then the reads and timers, each step after the one before.
import { getBundleType, getVersion, invoke, listen } from "./bridge";
import { saveSettings, startCapture, stopCapture } from "./capture";
import { byId } from "./dom";
import { writeForm } from "./form";
import { signIn, syncNow } from "./login";
import { choosePrinter, installPrinter, refreshPrinters, removePrinter } from "./printers";
import type { AppConfig, JobSummary } from "./records";
import { state } from "./state";
import { onCaptureJob, refreshStatus, tryStartCapture } from "./status";
import { writeTemplate } from "./template";
import { checkForUpdates, installUpdate, writeVersionLabel } from "./updates";

export const quietCheckDelayMs = 3_000;
export const refreshPeriodMs = 5_000;

function onClick(id: string, handler: () => unknown): void {
  byId(id).addEventListener("click", () => void handler());
}

function attachHandlers(): void {
  byId("forwardPrinter").addEventListener("change", choosePrinter);
  onClick("refresh-printers", refreshPrinters);
  onClick("install-printer", installPrinter);
  onClick("remove-printer", removePrinter);
  onClick("save", saveSettings);
  onClick("start", startCapture);
  onClick("stop", stopCapture);
  onClick("sync", syncNow);
  onClick("login", signIn);
  onClick("check-update", () => checkForUpdates(true));
  onClick("install-update", installUpdate);
}

// A failure of any step that is not caught here ends the start-up; the handlers stay attached.
export async function start(app: HTMLElement): Promise<void> {
  writeTemplate(app);
  attachHandlers();
  await listen<JobSummary>("capture-job", onCaptureJob);
  state.currentConfig = await invoke<AppConfig>("get_config");
  writeForm(state.currentConfig);
  await refreshPrinters();
  await tryStartCapture();
  state.displayedVersion = await getVersion();
  state.bundleType = await getBundleType().catch(() => null);
  writeVersionLabel();
  setTimeout(() => void checkForUpdates(false), quietCheckDelayMs);
  setInterval(() => refreshStatus().catch(() => undefined), refreshPeriodMs);
}

