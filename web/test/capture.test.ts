import { describe, expect, it } from "vitest";
import { FakeNative, el, sampleConfig, startPage, status, text } from "./harness";

const restart = ["stop_capture", "start_capture", "get_status", "recent_jobs"];

describe("the settings form", () => {
  it("trims the text fields and carries the keys without a control", async () => {
    const page = await startPage(new FakeNative().answer("get_config", () => ({ ...sampleConfig, deviceId: "dev-1" })));
    el<HTMLInputElement>("listenAddr").value = "  127.0.0.1:9200\t";
    el<HTMLInputElement>("stationId").value = " dock 4 ";
    el<HTMLSelectElement>("mode").value = "both";
    expect(page.form.readForm()).toEqual({
      ...sampleConfig,
      deviceId: "dev-1",
      mode: "both",
      listenAddr: "127.0.0.1:9200",
      stationId: "dock 4",
    });
  });
});

describe("Save settings, Start capture and Stop", () => {
  it.each([
    ["while stopped, saves and only refreshes", false, ["save_config", "get_status", "recent_jobs"]],
    ["while running, saves and restarts", true, ["save_config", ...restart]],
  ])("Save settings %s", async (_, running, sent) => {
    const native = new FakeNative().answer("get_status", () => status(running));
    const page = await startPage(native);
    native.answer("save_config", (args) => ({ ...(args.config as object), spoolDir: "/normalised" }));
    native.calls = [];
    el<HTMLInputElement>("forwardAddr").value = " 10.0.0.7:9100 ";
    await page.capture.saveSettings();
    expect(native.commands()).toEqual(sent);
    expect(native.argsOf("save_config")[0].config).toMatchObject({ forwardAddr: "10.0.0.7:9100" });
    expect(page.state.currentConfig?.spoolDir).toBe("/normalised");
    expect(el<HTMLInputElement>("spoolDir").value).toBe("/normalised");
  });

  it("Start capture saves without rewriting the form, then stops and starts", async () => {
    const native = new FakeNative().answer("get_status", () => status(false));
    const page = await startPage(native);
    native.answer("save_config", (args) => ({ ...(args.config as object), spoolDir: "/normalised" }));
    native.calls = [];
    await page.capture.startCapture();
    expect(native.commands()).toEqual(["save_config", ...restart]);
    expect(page.state.currentConfig?.spoolDir).toBe("/normalised");
    expect(el<HTMLInputElement>("spoolDir").value).toBe(sampleConfig.spoolDir);
  });

  it("a restart ignores a failed stop and a successful start clears the capture error", async () => {
    const native = new FakeNative().fail("start_capture", "address in use");
    const page = await startPage(native);
    expect(text("status-pill")).toBe("Capture error");
    native.fail("stop_capture", "not running").answer("start_capture", () => null);
    await page.capture.startCapture();
    expect(page.state.captureError).toBeNull();
    expect(text("status-pill")).toBe("Capturing · raw-proxy");
  });

  it("Stop clears the capture error and refreshes", async () => {
    const native = new FakeNative().fail("start_capture", "address in use");
    const page = await startPage(native);
    native.answer("get_status", () => status(false));
    native.calls = [];
    await page.capture.stopCapture();
    expect(native.commands()).toEqual(["stop_capture", "get_status", "recent_jobs"]);
    expect(text("status-pill")).toBe("Stopped");
    expect(text("job-hint")).toBe("Capture stopped");
  });

  it.each([
    ["Save settings", "saveSettings", "save_config", "missing field `mode`"],
    ["Start capture", "startCapture", "save_config", "invalid type: null"],
    ["Stop", "stopCapture", "stop_capture", "failed to join"],
  ] as const)("%s shows a failed %s in the jobs note", async (_, flow, cmd, error) => {
    const native = new FakeNative();
    const page = await startPage(native);
    native.fail(cmd, error);
    native.calls = [];
    await page.capture[flow]();
    expect(native.commands()).toEqual([cmd]);
    expect(text("job-hint")).toBe(error);
  });
});
