// A fake native side and a fresh page for every test.
import { vi } from "vitest";
import type { AppConfig, CaptureStatus, JobSummary, SystemPrinter, VirtualPrinterStatus } from "../src/records";

type Answer = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export const sampleConfig: AppConfig = {
  mode: "raw-proxy",
  listenAddr: "127.0.0.1:9100",
  forwardAddr: "",
  forwardPrinter: "",
  spoolDir: "/home/me/spool",
  apiBaseUrl: "https://api.quorvel.com",
  issuer: "https://auth.quorvel.com/realms/dev",
  clientId: "quorvel-print",
  stationId: "",
  installationId: "0f5c7a3e-4a4b-4c1d-9a8e-1b2c3d4e5f60",
  deviceId: null,
};

export const notInstalled: VirtualPrinterStatus = {
  installed: false,
  name: "Quorvel Print",
  detail: "Not installed yet. Choose the physical destination printer, then create it.",
};

export const ready: VirtualPrinterStatus = {
  installed: true,
  name: "Quorvel Print",
  detail: "Ready. Original PDF jobs are captured before the physical printer driver renders them.",
};

export function printer(name: string, address: string | null = null, port = ""): SystemPrinter {
  return { name, driver: "", port, address, isVirtual: false };
}

export const virtualQueue: SystemPrinter = { ...printer("Quorvel-Print", null, "file:///dev/null"), isVirtual: true };

export function job(id: string, barcodes: [string, string][] = [], extra: Partial<JobSummary> = {}): JobSummary {
  return {
    id,
    source: "raw-proxy",
    label: "127.0.0.1:50000",
    bytes: 1234,
    barcodes: barcodes.map(([format, value]) => ({ format, value })),
    capturedAt: "2026-03-01T08:15:42+00:00",
    forwarded: true,
    error: null,
    ...extra,
  };
}

export function status(running: boolean, pending = 0, jobs = 0): CaptureStatus {
  return { running, mode: "raw-proxy", pending, jobs };
}

export class FakeNative {
  calls: Call[] = [];
  private answers = new Map<string, Answer>();

  constructor() {
    this.answer("event|listen", () => null);
    this.answer("event|unlisten", () => null);
    this.answer("get_config", () => sampleConfig);
    this.answer("save_config", (args) => args.config);
    this.answer("list_system_printers", () => []);
    this.answer("get_virtual_printer_status", () => notInstalled);
    this.answer("start_capture", () => null);
    this.answer("stop_capture", () => null);
    this.answer("get_status", () => status(true));
    this.answer("recent_jobs", () => []);
    this.answer("app|version", () => "0.1.7");
    this.answer("app|bundle_type", () => "deb");
    this.answer("updater|check", () => null);
    this.answer("opener|open_url", () => null);
    this.answer("resources|close", () => null);
    this.answer("updater|download_and_install", () => null);
    this.answer("process|restart", () => null);
  }

  answer(cmd: string, answer: Answer): this {
    this.answers.set(cmd, answer);
    return this;
  }

  fail(cmd: string, text: string): this {
    return this.answer(cmd, () => {
      throw new Error(text);
    });
  }

  commands(): string[] {
    return this.calls.map((call) => call.cmd);
  }

  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  install(): void {
    window.webkit = {
      messageHandlers: {
        quorvel: {
          postMessage: async ({ cmd, args }) => {
            const plain = args as Record<string, unknown>;
            this.calls.push({ cmd, args: plain });
            const answer = this.answers.get(cmd);
            if (!answer) throw new Error(`Command ${cmd} not found`);
            // A structured clone, as the real bridge hands the page a fresh value.
            return JSON.parse(JSON.stringify((await answer(plain)) ?? null));
          },
        },
      },
    };
  }
}

// Lets every pending promise chain run to its end (the fake native side answers at once).
export async function settle(): Promise<void> {
  for (let i = 0; i < 50; i++) await Promise.resolve();
}

export type Page = typeof import("../src/app") & {
  state: typeof import("../src/state").state;
  status: typeof import("../src/status");
  printers: typeof import("../src/printers");
  capture: typeof import("../src/capture");
  login: typeof import("../src/login");
  updates: typeof import("../src/updates");
  form: typeof import("../src/form");
};

// Fresh modules (page state, bridge listeners) and a fresh document for each page.
export async function loadPage(): Promise<Page> {
  vi.resetModules();
  document.body.innerHTML = `<main id="app"></main>`;
  const app = await import("../src/app");
  return {
    ...app,
    state: (await import("../src/state")).state,
    status: await import("../src/status"),
    printers: await import("../src/printers"),
    capture: await import("../src/capture"),
    login: await import("../src/login"),
    updates: await import("../src/updates"),
    form: await import("../src/form"),
  };
}

// A page whose start-up has run against `native`.
export async function startPage(native: FakeNative): Promise<Page> {
  native.install();
  const page = await loadPage();
  await page.start(document.getElementById("app")!);
  return page;
}

export const text = (id: string): string => document.getElementById(id)!.textContent ?? "";
export const el = <T extends HTMLElement = HTMLElement>(id: string): T => document.getElementById(id) as T;
