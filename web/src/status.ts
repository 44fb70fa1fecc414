// The capture state: status refresh, the pill, the metrics and the job cards.
import { invoke } from "./bridge";
import { byId, errorText, escapeHtml, setText, writeMarkup, writeText } from "./dom";
import type { CaptureStatus, JobSummary } from "./records";
import { jobListLimit, state } from "./state";

export async function refreshStatus(): Promise<void> {
  state.lastStatus = await invoke<CaptureStatus>("get_status");
  state.jobList = await invoke<JobSummary[]>("recent_jobs");
  renderStatus();
}

export async function tryStartCapture(): Promise<boolean> {
  try {
    await invoke("start_capture");
    state.captureError = null;
  } catch (error) {
    state.captureError = errorText(error);
  }
  await refreshStatus();
  return state.captureError === null;
}

// Capture reads its settings only when it starts, so a change needs a full stop and start.
export async function restartCapture(): Promise<boolean> {
  await invoke("stop_capture").catch(() => undefined);
  return tryStartCapture();
}

export function onCaptureJob(job: JobSummary): void {
  state.jobList = [job, ...state.jobList.filter((entry) => entry.id !== job.id)].slice(0, jobListLimit);
  refreshStatus().catch(() => undefined);
}

function pillText(): string {
  if (state.captureError !== null) return "Capture error";
  if (state.lastStatus?.running) return `Capturing · ${state.lastStatus.mode}`;
  return "Stopped";
}

function jobHint(): string {
  if (state.captureError !== null) return `Capture unavailable: ${state.captureError}`;
  if (state.jobList.length > 0) return `${state.jobList.length} retained locally`;
  if (state.lastStatus?.running) return "Ready for print jobs";
  return "Capture stopped";
}

function barcodeLine(count: number): string {
  if (count === 0) return `<span class="warn">No supported barcode command detected</span>`;
  return `${count} barcode${count === 1 ? "" : "s"} detected`;
}

function jobCard(job: JobSummary): string {
  const barcodes = job.barcodes ?? [];
  const time = new Date(job.capturedAt).toLocaleTimeString();
  const codes = barcodes
    .map((code) => `<span class="code">${escapeHtml(code.format)} · ${escapeHtml(code.value)}</span>`)
    .join("");
  const error = job.error ? ` · <span class="error">${escapeHtml(job.error)}</span>` : "";
  return (
    `<article class="job">` +
    `<div class="job-top"><span>${escapeHtml(job.source)} · ${escapeHtml(job.label)}</span>` +
    `<span>${escapeHtml(time)}</span></div>` +
    `<strong>${barcodeLine(barcodes.length)}</strong>` +
    `<div class="codes">${codes}</div>` +
    `<div class="muted small" style="margin-top: 7px">${Number(job.bytes).toLocaleString()} bytes · ` +
    `${job.forwarded ? "forwarded" : "not forwarded"}${error}</div>` +
    `</article>`
  );
}

export function renderStatus(): void {
  const pill = byId("status-pill");
  pill.classList.toggle("live", Boolean(state.lastStatus?.running) && state.captureError === null);
  const pillLabel = pill.lastElementChild;
  if (pillLabel) writeText(pillLabel, pillText());

  const codes = state.jobList.reduce((sum, job) => sum + (job.barcodes?.length ?? 0), 0);
  setText("job-count", String(state.lastStatus ? state.lastStatus.jobs : state.jobList.length));
  setText("code-count", String(codes));
  setText("pending-count", String(state.lastStatus?.pending ?? 0));
  setText("job-hint", jobHint());

  writeMarkup(
    byId("jobs"),
    state.jobList.length === 0
      ? `<div class="muted">No jobs captured yet.</div>`
      : state.jobList.map(jobCard).join(""),
  );
}
