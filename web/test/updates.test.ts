import { describe, expect, it, vi } from "vitest";
import { compareVersions, releaseFeedUrl } from "../src/updates";
import { FakeNative, el, loadPage, startPage, status, text } from "./harness";

const windowsAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Edg/120";
const linuxAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";

const downloads = {
  "linux-x86_64-deb": { url: "https://releases.example/quorvel-print_0.2.0_amd64.deb" },
  "windows-x86_64": { url: "https://releases.example/Quorvel-Print_0.2.0_x64-setup.exe" },
};

function serveFeed(body: unknown, httpStatus = 200) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  const fetchMock = vi.fn(async () => new Response(text, { status: httpStatus }));
  vi.stubGlobal("fetch", fetchMock);
  return fetchMock;
}

function userAgent(agent: string) {
  vi.spyOn(navigator, "userAgent", "get").mockReturnValue(agent);
}

describe("compareVersions", () => {
  it.each([
    ["0.1.7", "0.1.7", 0],
    ["1.0", "1.0.0", 0],
    ["0.1.10", "0.1.9", 1],
    ["0.1.9", "0.1.10", -1],
    ["0.2", "0.1.99", 1],
    ["0.1.7-beta", "0.1.7", 0],
    ["0.1.rc1", "0.1.0", 0],
    ["1. 2", "1.+2", 0],
    ["1.-1", "1", -1],
    ["0x10", "0", 0],
    ["", "0.0", 0],
    ["2", "10", -1],
  ])("%j against %j gives %i", (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
  });
});

describe("fetchReleaseFeed", () => {
  it("reads the release feed without any cache", async () => {
    const fetchMock = serveFeed({ version: "0.1.7", downloads });
    const page = await loadPage();
    await page.updates.fetchReleaseFeed();
    expect(fetchMock).toHaveBeenCalledWith(
      "https://releases.quorvel.com/Admin/quorvel-desktop/raw/branch/main/downloads/release.json",
      { cache: "no-store" },
    );
    expect(releaseFeedUrl).toMatch(/^https:/);
  });

  it.each([
    ["deb, newer", "deb", linuxAgent, { version: "0.2.0", downloads }, downloads["linux-x86_64-deb"].url],
    ["nsis on Windows, newer", "nsis", windowsAgent, { version: "0.2.0", downloads }, downloads["windows-x86_64"].url],
    ["unknown package on Windows", null, windowsAgent, { version: "0.2.0", downloads }, downloads["windows-x86_64"].url],
    ["appimage on Linux", "appimage", linuxAgent, { version: "0.2.0", downloads }, null],
    ["no package type on Linux", null, linuxAgent, { version: "0.2.0", downloads }, null],
    ["same version", "deb", linuxAgent, { version: "0.1.7", downloads }, null],
    ["older version", "deb", linuxAgent, { version: "0.1.6", downloads }, null],
    ["no version", "deb", linuxAgent, { downloads }, null],
    ["empty version", "deb", linuxAgent, { version: "", downloads }, null],
    ["no entry for the platform", "deb", linuxAgent, { version: "0.2.0", downloads: {} }, null],
    ["empty url", "deb", linuxAgent, { version: "0.2.0", downloads: { "linux-x86_64-deb": { url: "" } } }, null],
    ["no downloads", "deb", linuxAgent, { version: "0.2.0" }, null],
    ["not an object", "deb", linuxAgent, [1, 2], null],
  ])("%s", async (_, bundleType, agent, feed, url) => {
    serveFeed(feed);
    userAgent(agent);
    const page = await loadPage();
    page.state.bundleType = bundleType;
    const offer = await page.updates.fetchReleaseFeed();
    expect(offer).toEqual(url ? { version: "0.2.0", url } : null);
  });

  it.each([
    ["a status outside 2xx", "{}", 404, "release feed returned HTTP 404"],
    ["a body that is not JSON", "<html>", 200, "JSON"],
  ])("fails on %s", async (_, body, httpStatus, message) => {
    serveFeed(body, httpStatus);
    const page = await loadPage();
    await expect(page.updates.fetchReleaseFeed()).rejects.toThrow(message);
  });
});

async function updatePage(native: FakeNative, bundleType: string) {
  native.answer("app|bundle_type", () => bundleType);
  return startPage(native);
}

const offerUpdate = (version = "0.2.0") => () => ({ rid: 7, version, currentVersion: "0.1.7", date: null, body: null });

describe("checkForUpdates", () => {
  it("asks the updater first outside deb and offers its update", async () => {
    serveFeed({ version: "0.3.0", downloads });
    const native = new FakeNative().answer("updater|check", offerUpdate());
    const page = await updatePage(native, "nsis");
    const check = page.updates.checkForUpdates(true);
    expect(text("update-state")).toBe("Checking for updates…");
    expect(el<HTMLButtonElement>("check-update").disabled).toBe(true);
    await check;
    expect(text("update-state")).toBe("Version 0.2.0 is available.");
    expect(el("install-update").hidden).toBe(false);
    expect(text("install-update")).toBe("Download & restart");
    expect(fetch).not.toHaveBeenCalled();
    expect(el<HTMLButtonElement>("check-update").disabled).toBe(false);
  });

  it("with deb offers the feed's installer and never asks the updater", async () => {
    serveFeed({ version: "0.2.0", downloads });
    const native = new FakeNative().answer("updater|check", offerUpdate());
    const page = await updatePage(native, "deb");
    await page.updates.checkForUpdates(true);
    expect(native.commands()).not.toContain("updater|check");
    expect(text("update-state")).toBe("Version 0.2.0 is available.");
    expect(text("install-update")).toBe("Open installer");
  });

  it("counts a failed updater check as no offer", async () => {
    serveFeed({ version: "0.1.7", downloads });
    const native = new FakeNative().fail("updater|check", "error sending request");
    const page = await updatePage(native, "nsis");
    await page.updates.checkForUpdates(true);
    expect(text("update-state")).toBe("Quorvel Print 0.1.7 is up to date.");
    expect(el("install-update").hidden).toBe(true);
  });

  it.each([
    [true, "Update check failed: release feed returned HTTP 404"],
    [false, "Automatic update check unavailable. You can retry manually."],
  ])("a failed feed read (manual %s) says so and hides the stale offer", async (manual, message) => {
    serveFeed({ version: "0.2.0", downloads });
    const page = await updatePage(new FakeNative(), "deb");
    await page.updates.checkForUpdates(true);
    expect(el("install-update").hidden).toBe(false);
    serveFeed("{}", 404);
    await page.updates.checkForUpdates(manual);
    expect(text("update-state")).toBe(message);
    expect(el("install-update").hidden).toBe(true);
    expect(page.state.feedUpdate).toBeNull();
  });

  it("the quiet check at start-up says so while it runs", async () => {
    let answer: (r: Response) => void = () => undefined;
    vi.stubGlobal("fetch", vi.fn(() => new Promise<Response>((resolve) => (answer = resolve))));
    await updatePage(new FakeNative(), "deb");
    await vi.advanceTimersByTimeAsync(3_000);
    expect(text("update-state")).toBe("Checking quietly for updates…");
    answer(new Response(JSON.stringify({ version: "0.1.7" })));
    await vi.advanceTimersByTimeAsync(0);
    expect(text("update-state")).toBe("Quorvel Print 0.1.7 is up to date.");
  });

  it("does nothing at all while an install runs", async () => {
    const page = await updatePage(new FakeNative(), "deb");
    page.state.updateBusy = true;
    await page.updates.checkForUpdates(true);
    expect(text("update-state")).toBe("Checking for updates shortly after startup.");
    expect(fetch).not.toHaveBeenCalled();
  });
});

// An updater whose download reports `events` and records the fill after each one.
function downloading(native: FakeNative, events: unknown[], fills: string[], outcome: () => unknown = () => null) {
  native.answer("updater|download_and_install", (args) => {
    fills.push(fillWidth());
    for (const event of events) {
      window.__quorvel_event!("updater|download", event, args.id as number);
      fills.push(fillWidth());
    }
    return outcome();
  });
}

const fillWidth = () => (el("update-progress").firstElementChild as HTMLElement).style.width;
const started = (contentLength: number | null) => ({ event: "Started", data: { contentLength } });
const chunk = (chunkLength: number) => ({ event: "Progress", data: { chunkLength } });
const finished = { event: "Finished" };

async function offeredPage(native: FakeNative, running = false) {
  native.answer("updater|check", offerUpdate()).answer("get_status", () => status(running));
  const page = await updatePage(native, "nsis");
  await page.updates.checkForUpdates(true);
  native.calls = [];
  return page;
}

describe("installUpdate", () => {
  it("moves the fill between 10 and 92 % with a known length, then restarts", async () => {
    const native = new FakeNative();
    const fills: string[] = [];
    downloading(native, [started(1000), chunk(50), chunk(445), chunk(400), chunk(105), finished], fills);
    const page = await offeredPage(native);
    await page.updates.installUpdate();
    expect(fills).toEqual(["8%", "10%", "10%", "50%", "90%", "92%", "100%"]);
    expect(native.commands()).toEqual(["event|listen", "updater|download_and_install", "event|unlisten", "process|restart"]);
    expect(text("update-state")).toBe("Update installed. Restarting…");
    expect(page.state.updateBusy).toBe(false);
  });

  it.each([
    [23, 40, "58%"],
    [29, 200, "15%"],
    [1, 8, "13%"],
    [7, 8, "88%"],
    [2, 3, "67%"],
    [1, 3, "33%"],
    [5179139571475960, 9007199254740800, "58%"],
    [1, 1000, "10%"],
    [1000, 1000, "92%"],
  ])("%d of %d bytes fill %s, halves going up", async (received, total, fill) => {
    const native = new FakeNative();
    const fills: string[] = [];
    downloading(native, [started(total), chunk(received)], fills);
    const page = await offeredPage(native);
    await page.updates.installUpdate();
    expect(fills.at(-1)).toBe(fill);
  });

  it("holds the fill without a content length", async () => {
    const native = new FakeNative();
    const fills: string[] = [];
    downloading(native, [started(null), chunk(4096), chunk(4096), finished], fills);
    const page = await offeredPage(native);
    await page.updates.installUpdate();
    expect(fills).toEqual(["8%", "10%", "10%", "10%", "100%"]);
  });

  it("is busy while downloading", async () => {
    const native = new FakeNative();
    const page = await offeredPage(native);
    let busy: boolean[] = [];
    native.answer("updater|download_and_install", () => {
      busy = [page.state.updateBusy, el<HTMLButtonElement>("install-update").disabled, el("update-progress").hidden];
      return null;
    });
    const install = page.updates.installUpdate();
    expect(text("update-state")).toBe("Downloading Quorvel Print 0.2.0…");
    await install;
    expect(busy).toEqual([true, true, false]);
    expect(el<HTMLButtonElement>("install-update").disabled).toBe(false);
  });

  it.each([
    ["the download", "updater|download_and_install", "signature verification failed"],
    ["the restart", "process|restart", "cannot restart"],
  ])("reports a failure of %s and hides the bar", async (_, cmd, error) => {
    const native = new FakeNative();
    const page = await offeredPage(native);
    native.fail(cmd, error);
    await page.updates.installUpdate();
    expect(text("update-state")).toBe(`Update failed: ${error}`);
    expect(el("update-progress").hidden).toBe(true);
    expect(el<HTMLButtonElement>("install-update").disabled).toBe(false);
    expect(page.state.updateBusy).toBe(false);
  });

  it("refuses an updater install while capture runs", async () => {
    const native = new FakeNative();
    const page = await offeredPage(native, true);
    await page.updates.installUpdate();
    expect(text("update-state")).toBe("Stop capture before installing an update.");
    expect(native.calls).toEqual([]);
    expect(el("update-progress").hidden).toBe(true);
  });

  it("opens the feed's installer even while capture runs", async () => {
    serveFeed({ version: "0.2.0", downloads });
    const native = new FakeNative().answer("get_status", () => status(true));
    const page = await updatePage(native, "deb");
    await page.updates.checkForUpdates(true);
    native.calls = [];
    el("install-update").click();
    expect(text("update-state")).toBe("Opening the current Quorvel Print installer…");
    await vi.advanceTimersByTimeAsync(0);
    expect(native.calls).toEqual([{ cmd: "opener|open_url", args: { url: downloads["linux-x86_64-deb"].url } }]);
    expect(el("update-progress").hidden).toBe(true);
    expect(page.state.updateBusy).toBe(false);
  });

  it("does nothing without an offer", async () => {
    const native = new FakeNative();
    const page = await updatePage(native, "deb");
    native.calls = [];
    await page.updates.installUpdate();
    expect(native.calls).toEqual([]);
    expect(text("update-state")).toBe("Checking for updates shortly after startup.");
  });
});
