// The page state: everything the script remembers for the life of the page.
import type { Update } from "./bridge";
import type { AppConfig, CaptureStatus, JobSummary, SystemPrinter, VirtualPrinterStatus } from "./records";

// The version this page was built for, shown until the window shell reports its own.
export const builtVersion = "0.1.7";
export const jobListLimit = 200;

export interface FeedUpdate {
  version: string;
  url: string;
}

export interface PageState {
  currentConfig: AppConfig | null;
  jobList: JobSummary[];
  lastStatus: CaptureStatus | null;
  captureError: string | null;
  printerList: SystemPrinter[];
  virtualPrinterStatus: VirtualPrinterStatus | null;
  loginTimer: ReturnType<typeof setInterval> | null;
  displayedVersion: string;
  bundleType: string | null;
  pluginUpdate: Update | null;
  feedUpdate: FeedUpdate | null;
  updateBusy: boolean;
}

export const state: PageState = {
  currentConfig: null,
  jobList: [],
  lastStatus: null,
  captureError: null,
  printerList: [],
  virtualPrinterStatus: null,
  loginTimer: null,
  displayedVersion: builtVersion,
  bundleType: null,
  pluginUpdate: null,
  feedUpdate: null,
  updateBusy: false,
};
