// The version label, the update checks (updater and release feed) and the in-place install.
import { check, openUrl, relaunch, type DownloadEvent } from "./bridge";
import { byId, errorText, setText } from "./dom";
import { state, type FeedUpdate } from "./state";

export const releaseFeedUrl =
  "https://releases.quorvel.com/Admin/quorvel-desktop/raw/branch/main/downloads/release.json";

const fill = { start: 8, started: 10, most: 92, done: 100 };

export function writeVersionLabel(): void {
  const bundle = state.bundleType ? ` · ${state.bundleType}` : "";
  setText("version-label", `Version ${state.displayedVersion}${bundle}`);
}

function versionPiece(piece: string | undefined): number {
  const value = parseInt(piece ?? "", 10);
  return Number.isNaN(value) ? 0 : value;
}

// Positive when a is newer, negative when b is newer, 0 when equal (1.0 equals 1.0.0).
export function compareVersions(a: string, b: string): number {
  const left = a.split(".");
  const right = b.split(".");
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const x = versionPiece(left[i]);
    const y = versionPiece(right[i]);
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
}

function platformKey(): string | null {
  if (state.bundleType === "deb") return "linux-x86_64-deb";
  if (navigator.userAgent.includes("Windows")) return "windows-x86_64";
  return null;
}

function textField(value: unknown, key: string): string {
  const field = typeof value === "object" && value !== null ? (value as Record<string, unknown>)[key] : undefined;
  return typeof field === "string" ? field : "";
}

export async function fetchReleaseFeed(): Promise<FeedUpdate | null> {
  const response = await fetch(releaseFeedUrl, { cache: "no-store" });
  if (!response.ok) throw new Error(`release feed returned HTTP ${response.status}`);
  const feed: unknown = await response.json();
  const version = textField(feed, "version");
  if (!version || compareVersions(version, state.displayedVersion) <= 0) return null;
  const key = platformKey();
  if (!key) return null;
  const downloads = typeof feed === "object" && feed !== null ? (feed as Record<string, unknown>).downloads : undefined;
  const entry = typeof downloads === "object" && downloads !== null ? (downloads as Record<string, unknown>)[key] : undefined;
  const url = textField(entry, "url");
  return url ? { version, url } : null;
}

function showInstallButton(text: string | null): void {
  const button = byId<HTMLButtonElement>("install-update");
  button.hidden = text === null;
  if (text !== null) button.textContent = text;
}

function clearOffers(): void {
  // The updater holds a native handle for its offer until it is closed.
  state.pluginUpdate?.close().catch(() => undefined);
  state.pluginUpdate = null;
  state.feedUpdate = null;
}

async function updaterOffer() {
  try {
    return await check();
  } catch {
    return null;
  }
}

export async function checkForUpdates(manual: boolean): Promise<void> {
  if (state.updateBusy) return;
  const button = byId<HTMLButtonElement>("check-update");
  button.disabled = true;
  setText("update-state", manual ? "Checking for updates…" : "Checking quietly for updates…");
  clearOffers();
  try {
    if (state.bundleType !== "deb") {
      const update = await updaterOffer();
      if (update) {
        state.pluginUpdate = update;
        setText("update-state", `Version ${update.version} is available.`);
        showInstallButton("Download & restart");
        return;
      }
    }
    let offer: FeedUpdate | null;
    try {
      offer = await fetchReleaseFeed();
    } catch (error) {
      // No offer is left to act on, so the button goes too.
      showInstallButton(null);
      setText(
        "update-state",
        manual ? `Update check failed: ${errorText(error)}` : "Automatic update check unavailable. You can retry manually.",
      );
      return;
    }
    if (offer) {
      state.feedUpdate = offer;
      setText("update-state", `Version ${offer.version} is available.`);
      showInstallButton("Open installer");
    } else {
      showInstallButton(null);
      setText("update-state", `Quorvel Print ${state.displayedVersion} is up to date.`);
    }
  } finally {
    button.disabled = false;
  }
}

function setFill(percent: number): void {
  const bar = byId("update-progress").firstElementChild as HTMLElement | null;
  if (bar) bar.style.width = `${percent}%`;
}

// received ÷ total × 100 to the nearest whole number, halves going up. Floating point puts 23 of 40 at
// 57.49999…, so this counts in whole numbers, big enough for any byte count.
function percentOf(received: number, total: number): number {
  const part = BigInt(Math.floor(received));
  const whole = BigInt(Math.floor(total));
  return Number((200n * part + whole) / (2n * whole));
}

function progressTracker(): (event: DownloadEvent) => void {
  let total = 0;
  let received = 0;
  return (event) => {
    if (event.event === "Started") {
      total = event.data?.contentLength ?? 0;
      received = 0;
      setFill(fill.started);
    } else if (event.event === "Progress") {
      received += event.data?.chunkLength ?? 0;
      if (total > 0) setFill(Math.min(fill.most, Math.max(fill.started, percentOf(received, total))));
    } else if (event.event === "Finished") {
      setFill(fill.done);
      setText("update-state", "Update installed. Restarting…");
    }
  };
}

export async function installUpdate(): Promise<void> {
  if ((!state.pluginUpdate && !state.feedUpdate) || state.updateBusy) return;
  if (state.feedUpdate) {
    setText("update-state", "Opening the current Quorvel Print installer…");
    await openUrl(state.feedUpdate.url).catch((error: unknown) => setText("update-state", errorText(error)));
    return;
  }
  const update = state.pluginUpdate;
  if (!update) return;
  if (state.lastStatus?.running) {
    setText("update-state", "Stop capture before installing an update.");
    return;
  }
  const button = byId<HTMLButtonElement>("install-update");
  const progress = byId("update-progress");
  state.updateBusy = true;
  button.disabled = true;
  progress.hidden = false;
  setFill(fill.start);
  try {
    setText("update-state", `Downloading Quorvel Print ${update.version}…`);
    await update.downloadAndInstall(progressTracker());
    await relaunch();
  } catch (error) {
    setText("update-state", `Update failed: ${errorText(error)}`);
    progress.hidden = true;
  } finally {
    state.updateBusy = false;
    button.disabled = false;
  }
}
