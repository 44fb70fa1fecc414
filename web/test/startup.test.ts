import { describe, expect, it, vi } from "vitest";
import { FakeNative, el, job, loadPage, settle, startPage, status, text } from "./harness";

const startupOrder = [
  "event|listen",
  "get_config",
  "list_system_printers",
  "get_virtual_printer_status",
  "start_capture",
  "get_status",
  "recent_jobs",
  "app|version",
  "app|bundle_type",
];

describe("start-up", () => {
  it("shows the template's own texts before any answer arrives", async () => {
    const native = new FakeNative();
    native.answer("event|listen", () => new Promise(() => undefined));
    native.install();
    const page = await loadPage();
    void page.start(el("app"));
    await settle();

    expect(native.commands()).toEqual(["event|listen"]);
    expect(text("status-pill")).toBe("Loading");
    expect(el("status-pill").classList.contains("live")).toBe(false);
    expect(["job-count", "code-count", "pending-count"].map(text)).toEqual(["0", "0", "0"]);
    expect(text("job-hint")).toBe("Waiting for capture");
    expect(text("virtual-printer-state")).toBe("Checking whether Quorvel Print is installed…");
    expect(text("version-label")).toBe("Version …");
    expect(el("install-update").hidden).toBe(true);
    expect(el("update-progress").hidden).toBe(true);
    expect(el<HTMLDetailsElement>("app").querySelector("details")!.open).toBe(false);
    expect([...el("app").querySelectorAll("[id]")]).toHaveLength(32);
    expect(document.body.children).toHaveLength(1);
  });

  it("sends its commands one after the other, then schedules the quiet check and the refresh", async () => {
    const native = new FakeNative();
    await startPage(native);

    expect(native.commands()).toEqual(startupOrder);
    expect(native.argsOf("event|listen")[0]).toMatchObject({ event: "capture-job" });
    expect(text("version-label")).toBe("Version 0.1.7 · deb");
    expect(text("status-pill")).toBe("Capturing · raw-proxy");

    await vi.advanceTimersByTimeAsync(2_999);
    expect(fetch).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(fetch).toHaveBeenCalledTimes(1);
    // A "deb" package never asks the updater.
    expect(native.commands()).not.toContain("updater|check");

    native.calls = [];
    await vi.advanceTimersByTimeAsync(2_000);
    expect(native.commands()).toEqual(["get_status", "recent_jobs"]);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(native.commands()).toEqual(["get_status", "recent_jobs", "get_status", "recent_jobs"]);
  });

  it.each([
    ["event|listen", 1],
    ["get_config", 2],
    ["get_status", 6],
    ["app|version", 8],
  ])("ends at a failed %s: no later step, no timer, handlers still attached", async (cmd, sent) => {
    const native = new FakeNative().fail(cmd, "broken");
    const page = await startPage(native).catch(() => undefined);
    expect(page).toBeUndefined();
    expect(native.commands()).toEqual(startupOrder.slice(0, sent));

    await vi.advanceTimersByTimeAsync(20_000);
    expect(native.commands()).toHaveLength(sent);
    expect(fetch).not.toHaveBeenCalled();

    el("stop").click();
    await settle();
    expect(native.commands()).toContain("stop_capture");
  });

  it("goes on past a failed printer refresh, capture start or package type", async () => {
    const native = new FakeNative()
      .fail("list_system_printers", "lpstat not found")
      .fail("start_capture", "listen on 127.0.0.1:9100: address in use")
      .fail("app|bundle_type", "unknown")
      .answer("get_status", () => status(false, 3, 1))
      .answer("recent_jobs", () => [job("a", [["CODE_128", "X1"]])]);
    const page = await startPage(native);

    expect(native.commands()).toEqual(startupOrder);
    expect(text("virtual-printer-state")).toBe("Printer discovery failed: lpstat not found");
    expect(el<HTMLSelectElement>("forwardPrinter").options).toHaveLength(1);
    expect(text("status-pill")).toBe("Capture error");
    expect(text("job-hint")).toBe("Capture unavailable: listen on 127.0.0.1:9100: address in use");
    expect(["job-count", "code-count", "pending-count"].map(text)).toEqual(["1", "1", "3"]);
    expect(el("jobs").querySelectorAll("article.job")).toHaveLength(1);
    expect(page.state.bundleType).toBeNull();
    expect(text("version-label")).toBe("Version 0.1.7");

    await vi.advanceTimersByTimeAsync(3_000);
    expect(native.commands()).toContain("updater|check");
  });

  it("keeps refreshing after a failed periodic refresh", async () => {
    const native = new FakeNative();
    await startPage(native);
    native.fail("get_status", "busy");
    native.calls = [];
    await vi.advanceTimersByTimeAsync(5_000);
    native.answer("get_status", () => status(false));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(native.commands()).toEqual(["get_status", "get_status", "recent_jobs"]);
    expect(text("status-pill")).toBe("Stopped");
  });
});
