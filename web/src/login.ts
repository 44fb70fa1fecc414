// Device sign-in and the manual sync; both report on the sign-in line.
import { invoke, openUrl } from "./bridge";
import { errorText, setText } from "./dom";
import type { LoginPoll, LoginStart, SyncResult } from "./records";
import { state } from "./state";
import { refreshStatus } from "./status";

const minimumPollSeconds = 3;
// Browsers run a longer delay at once, which would poll without pause.
const longestTimerMs = 2 ** 31 - 1;

export function pollPeriodMs(interval: number): number {
  const seconds = Math.max(minimumPollSeconds, Number.isFinite(interval) ? interval : 0);
  return Math.min(seconds * 1000, longestTimerMs);
}

function stopLoginTimer(): void {
  if (state.loginTimer !== null) clearInterval(state.loginTimer);
  state.loginTimer = null;
}

// Answers that arrive after a newer sign-in replaced their timer are dropped.
async function poll(timer: ReturnType<typeof setInterval>): Promise<void> {
  let answer: LoginPoll;
  try {
    answer = await invoke<LoginPoll>("poll_login");
  } catch (error) {
    if (state.loginTimer === timer) setText("login-state", errorText(error));
    return;
  }
  if (state.loginTimer !== timer) return;
  if (answer.status === "authorized") {
    stopLoginTimer();
    setText("login-state", "Signed in to Quorvel.");
    setText("login-code", "");
  } else if (answer.status === "expired" || answer.status === "denied") {
    stopLoginTimer();
    setText("login-state", `Login ${answer.status}.`);
  }
}

export async function signIn(): Promise<void> {
  let start: LoginStart;
  try {
    start = await invoke<LoginStart>("begin_login");
    setText("login-code", start.userCode);
    setText("login-state", "Authorize this device in your browser…");
    await openUrl(start.verificationUriComplete || start.verificationUri);
  } catch (error) {
    setText("login-state", errorText(error));
    return;
  }
  stopLoginTimer();
  const timer: ReturnType<typeof setInterval> = setInterval(() => void poll(timer), pollPeriodMs(start.interval));
  state.loginTimer = timer;
}

export async function syncNow(): Promise<void> {
  let result: SyncResult;
  try {
    result = await invoke<SyncResult>("sync_pending");
  } catch (error) {
    setText("login-state", errorText(error));
    return;
  }
  setText("login-state", `Synced ${result.synced}. ${result.pending} pending.`);
  // The sync's result stays on the line; the periodic refresh retries a failed one.
  await refreshStatus().catch(() => undefined);
}
