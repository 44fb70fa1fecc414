// The destination printer select and the virtual printer's set-up and removal.
import { invoke } from "./bridge";
import { byId, errorText, escapeHtml, setText } from "./dom";
import { readForm } from "./form";
import type { AppConfig, SystemPrinter, VirtualPrinterStatus } from "./records";
import { state } from "./state";
import { restartCapture } from "./status";

const stateId = "virtual-printer-state";

function physicalPrinters(): SystemPrinter[] {
  return state.printerList.filter((printer) => !printer.isVirtual);
}

function optionText(printer: SystemPrinter): string {
  if (printer.address) return `${printer.name} · ${printer.address}`;
  if (printer.port) return `${printer.name} · ${printer.port}`;
  return printer.name;
}

function helpText(selected: SystemPrinter | undefined, printers: SystemPrinter[]): string {
  if (selected?.address) return `Detected RAW network endpoint: ${selected.address}`;
  if (selected) return "No RAW/TCP address was exposed for this queue. Enter the printer IP:9100 manually.";
  const saved = state.currentConfig?.forwardPrinter ?? "";
  if (saved && !printers.some((printer) => printer.name === saved)) {
    return `Previously selected printer "${saved}" is not installed or available. Add it in system printer settings, then Refresh printers.`;
  }
  if (printers.length > 0) return "Select the physical printer that should receive the original print bytes.";
  return "No installed CUPS printers were found. Add the physical printer in system settings, then Refresh printers.";
}

export function renderPrinters(): void {
  const select = byId<HTMLSelectElement>("forwardPrinter");
  const wanted = select.value || state.currentConfig?.forwardPrinter || "";
  const printers = physicalPrinters();

  const empty = printers.length > 0 ? "Choose a printer…" : "No installed printers found";
  select.innerHTML =
    `<option value="">${empty}</option>` +
    printers
      .map((printer) => `<option value="${escapeHtml(printer.name)}">${escapeHtml(optionText(printer))}</option>`)
      .join("");
  const index = printers.findIndex((printer) => printer.name === wanted);
  select.selectedIndex = index + 1;

  setText("forward-printer-help", helpText(printers[index], printers));
  const status = state.virtualPrinterStatus;
  const label = byId(stateId);
  label.textContent = status ? status.detail : "Printer status unavailable.";
  label.classList.toggle("ready", Boolean(status?.installed));
  byId<HTMLButtonElement>("install-printer").disabled = printers.length === 0;
  byId<HTMLButtonElement>("remove-printer").disabled = !status?.installed;
}

export async function refreshPrinters(): Promise<void> {
  setText(stateId, "Refreshing installed printers…");
  try {
    const [printers, status] = await Promise.all([
      invoke<SystemPrinter[]>("list_system_printers"),
      invoke<VirtualPrinterStatus>("get_virtual_printer_status"),
    ]);
    state.printerList = printers;
    state.virtualPrinterStatus = status;
    renderPrinters();
  } catch (error) {
    setText(stateId, `Printer discovery failed: ${errorText(error)}`);
  }
}

// An empty address means jobs go to the chosen printer through the system print command.
export function choosePrinter(): void {
  const name = byId<HTMLSelectElement>("forwardPrinter").value;
  const printer = name ? state.printerList.find((entry) => entry.name === name) : undefined;
  if (printer) byId<HTMLInputElement>("forwardAddr").value = printer.address ?? "";
  renderPrinters();
}

export async function installPrinter(): Promise<void> {
  const target = byId<HTMLSelectElement>("forwardPrinter").value;
  if (!target) {
    setText(stateId, "Choose the physical destination printer first.");
    return;
  }
  const button = byId<HTMLButtonElement>("install-printer");
  button.disabled = true;
  setText(stateId, "Creating Quorvel Print… administrator approval may appear.");
  try {
    state.virtualPrinterStatus = await invoke<VirtualPrinterStatus>("install_virtual_printer", {
      targetPrinter: target,
    });
    state.currentConfig = await invoke<AppConfig>("save_config", { config: readForm() });
    // Capture looks for the CUPS capture spool only when it starts.
    await restartCapture();
    await refreshPrinters();
  } catch (error) {
    setText(stateId, `Printer setup failed: ${errorText(error)}`);
  } finally {
    // Whatever the printer list says: a failed refresh must not leave the button dead.
    button.disabled = false;
  }
}

export async function removePrinter(): Promise<void> {
  const button = byId<HTMLButtonElement>("remove-printer");
  button.disabled = true;
  setText(stateId, "Removing Quorvel Print…");
  try {
    state.virtualPrinterStatus = await invoke<VirtualPrinterStatus>("remove_virtual_printer");
    await refreshPrinters();
  } catch (error) {
    setText(stateId, `Printer removal failed: ${errorText(error)}`);
  } finally {
    // Whatever the printer list says: a failed refresh must not leave the button dead.
    button.disabled = false;
  }
}
