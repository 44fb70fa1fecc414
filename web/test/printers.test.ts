import { describe, expect, it } from "vitest";
import type { SystemPrinter } from "../src/records";
import { FakeNative, el, notInstalled, printer, ready, sampleConfig, settle, startPage, text, virtualQueue } from "./harness";

const zebra = printer("Zebra-Dock", "10.0.0.50:9100", "socket://10.0.0.50:9100");
const usb = printer("Label USB", null, "usb://Zebra/ZD421");
const bare = printer("Bare");

function withPrinters(printers: SystemPrinter[], saved = "") {
  return new FakeNative()
    .answer("get_config", () => ({ ...sampleConfig, forwardPrinter: saved }))
    .answer("list_system_printers", () => printers);
}

const select = () => el<HTMLSelectElement>("forwardPrinter");
const options = () => [...select().options].map((o) => [o.value, o.textContent]);
const choose = (value: string) => {
  select().value = value;
  select().dispatchEvent(new Event("change"));
};

describe("the printer list", () => {
  it("offers the physical printers and selects the saved one after the options exist", async () => {
    await startPage(withPrinters([virtualQueue, zebra, usb, bare], "Label USB"));
    expect(options()).toEqual([
      ["", "Choose a printer…"],
      ["Zebra-Dock", "Zebra-Dock · 10.0.0.50:9100"],
      ["Label USB", "Label USB · usb://Zebra/ZD421"],
      ["Bare", "Bare"],
    ]);
    expect(select().value).toBe("Label USB");
    expect(text("forward-printer-help")).toBe(
      "No RAW/TCP address was exposed for this queue. Enter the printer IP:9100 manually.",
    );
    expect(el<HTMLButtonElement>("install-printer").disabled).toBe(false);
  });

  it.each([
    ["a network printer", [zebra], "Zebra-Dock", "Detected RAW network endpoint: 10.0.0.50:9100"],
    [
      "a saved printer gone",
      [zebra],
      "Old Dock",
      'Previously selected printer "Old Dock" is not installed or available. Add it in system printer settings, then Refresh printers.',
    ],
    ["nothing chosen", [zebra], "", "Select the physical printer that should receive the original print bytes."],
    [
      "no physical printer",
      [virtualQueue],
      "",
      "No installed CUPS printers were found. Add the physical printer in system settings, then Refresh printers.",
    ],
  ])("help text for %s", async (_, printers, saved, help) => {
    await startPage(withPrinters(printers, saved));
    expect(text("forward-printer-help")).toBe(help);
  });

  it("with no physical printer says so and cannot create the virtual printer", async () => {
    await startPage(withPrinters([virtualQueue]));
    expect(options()).toEqual([["", "No installed printers found"]]);
    expect(el<HTMLButtonElement>("install-printer").disabled).toBe(true);
  });

  it("saves an empty destination when the saved printer is gone", async () => {
    const native = withPrinters([zebra], "Old Dock");
    const page = await startPage(native);
    expect(select().value).toBe("");
    await page.capture.saveSettings();
    expect(native.argsOf("save_config")[0].config).toMatchObject({ forwardPrinter: "" });
  });

  it("shows the virtual printer's state", async () => {
    await startPage(withPrinters([zebra]).answer("get_virtual_printer_status", () => ready));
    expect(text("virtual-printer-state")).toBe(ready.detail);
    expect(el("virtual-printer-state").classList.contains("ready")).toBe(true);
    expect(el<HTMLButtonElement>("remove-printer").disabled).toBe(false);

    await startPage(withPrinters([zebra]));
    expect(el("virtual-printer-state").classList.contains("ready")).toBe(false);
    expect(el<HTMLButtonElement>("remove-printer").disabled).toBe(true);
  });

  it("escapes printer names", async () => {
    const odd = printer(`<b>"Dock" & 'Co'</b>`, null, "");
    await startPage(withPrinters([odd], odd.name));
    expect(select().querySelector("b")).toBeNull();
    expect(options()[1]).toEqual([odd.name, odd.name]);
    expect(select().value).toBe(odd.name);
  });
});

describe("choosing a destination printer", () => {
  it("fills, empties or keeps the RAW/TCP destination", async () => {
    await startPage(withPrinters([zebra, usb]));
    const addr = el<HTMLInputElement>("forwardAddr");
    addr.value = "192.168.1.9:9100";

    choose("");
    expect(addr.value).toBe("192.168.1.9:9100");
    choose("Zebra-Dock");
    expect(addr.value).toBe("10.0.0.50:9100");
    expect(text("forward-printer-help")).toBe("Detected RAW network endpoint: 10.0.0.50:9100");
    choose("Label USB");
    expect(addr.value).toBe("");
  });
});

describe("creating and removing the virtual printer", () => {
  it("asks for a destination first", async () => {
    const native = withPrinters([zebra]);
    const page = await startPage(native);
    native.calls = [];
    await page.printers.installPrinter();
    expect(text("virtual-printer-state")).toBe("Choose the physical destination printer first.");
    expect(native.calls).toEqual([]);
  });

  it("installs, saves, restarts capture and re-reads the printers", async () => {
    const native = withPrinters([zebra]);
    const page = await startPage(native);
    choose("Zebra-Dock");
    native.calls = [];
    native.answer("install_virtual_printer", () => ready).answer("get_virtual_printer_status", () => ready);

    const flow = page.printers.installPrinter();
    expect(el<HTMLButtonElement>("install-printer").disabled).toBe(true);
    expect(text("virtual-printer-state")).toBe("Creating Quorvel Print… administrator approval may appear.");
    await flow;

    expect(native.commands()).toEqual([
      "install_virtual_printer",
      "save_config",
      "stop_capture",
      "start_capture",
      "get_status",
      "recent_jobs",
      "list_system_printers",
      "get_virtual_printer_status",
    ]);
    expect(native.argsOf("install_virtual_printer")[0]).toEqual({ targetPrinter: "Zebra-Dock" });
    expect(native.argsOf("save_config")[0].config).toMatchObject({
      forwardPrinter: "Zebra-Dock",
      forwardAddr: "10.0.0.50:9100",
    });
    expect(text("virtual-printer-state")).toBe(ready.detail);
    expect(el<HTMLButtonElement>("install-printer").disabled).toBe(false);
  });

  it.each([
    ["install_virtual_printer", ["install_virtual_printer"]],
    ["save_config", ["install_virtual_printer", "save_config"]],
  ])("stops at a failed %s and says so", async (cmd, sent) => {
    const native = withPrinters([zebra], "Zebra-Dock").answer("install_virtual_printer", () => ready);
    const page = await startPage(native);
    native.calls = [];
    native.fail(cmd, "lpadmin failed with 1");
    await page.printers.installPrinter();
    expect(native.commands()).toEqual(sent);
    expect(text("virtual-printer-state")).toBe("Printer setup failed: lpadmin failed with 1");
    expect(el<HTMLButtonElement>("install-printer").disabled).toBe(false);
  });

  it("removes and re-reads, or says why not", async () => {
    const native = withPrinters([zebra]).answer("get_virtual_printer_status", () => ready);
    const page = await startPage(native);
    native.calls = [];
    native.answer("remove_virtual_printer", () => notInstalled).answer("get_virtual_printer_status", () => notInstalled);

    const flow = page.printers.removePrinter();
    expect(text("virtual-printer-state")).toBe("Removing Quorvel Print…");
    expect(el<HTMLButtonElement>("remove-printer").disabled).toBe(true);
    await flow;
    expect(native.commands()).toEqual(["remove_virtual_printer", "list_system_printers", "get_virtual_printer_status"]);
    expect(text("virtual-printer-state")).toBe(notInstalled.detail);

    native.fail("remove_virtual_printer", "lpadmin: The printer or class does not exist.");
    page.state.virtualPrinterStatus = ready;
    await page.printers.removePrinter();
    expect(text("virtual-printer-state")).toBe("Printer removal failed: lpadmin: The printer or class does not exist.");
    expect(el<HTMLButtonElement>("remove-printer").disabled).toBe(false);
  });

  it("enables Remove again after a removal that succeeded", async () => {
    const native = withPrinters([zebra]).answer("get_virtual_printer_status", () => ready);
    const page = await startPage(native);
    native.answer("remove_virtual_printer", () => notInstalled).answer("get_virtual_printer_status", () => notInstalled);
    await page.printers.removePrinter();
    expect(text("virtual-printer-state")).toBe(notInstalled.detail);
    expect(el<HTMLButtonElement>("remove-printer").disabled).toBe(false);
  });

  it("leaves both buttons enabled after a failed start-up refresh and a failed removal", async () => {
    const native = withPrinters([zebra]).fail("list_system_printers", "lpstat failed");
    const page = await startPage(native);
    expect(text("virtual-printer-state")).toBe("Printer discovery failed: lpstat failed");
    native.fail("remove_virtual_printer", "lpadmin failed with 1");
    await page.printers.removePrinter();
    expect(text("virtual-printer-state")).toBe("Printer removal failed: lpadmin failed with 1");
    expect(el<HTMLButtonElement>("remove-printer").disabled).toBe(false);
    expect(el<HTMLButtonElement>("install-printer").disabled).toBe(false);
  });

  it("keeps the list when a refresh fails", async () => {
    const native = withPrinters([zebra], "Zebra-Dock");
    const page = await startPage(native);
    native.fail("get_virtual_printer_status", "lpstat failed");
    el("refresh-printers").click();
    expect(text("virtual-printer-state")).toBe("Refreshing installed printers…");
    await settle();
    expect(text("virtual-printer-state")).toBe("Printer discovery failed: lpstat failed");
    expect(page.state.printerList).toEqual([zebra]);
    expect(select().value).toBe("Zebra-Dock");
  });
});
