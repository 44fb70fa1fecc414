// The native side's records as the page reads them (their JSON keys).

export type CaptureMode = "raw-proxy" | "spool-folder" | "both";

export interface AppConfig {
  mode: CaptureMode | string;
  listenAddr: string;
  forwardAddr: string;
  forwardPrinter: string;
  spoolDir: string;
  apiBaseUrl: string;
  issuer: string;
  clientId: string;
  stationId: string;
  installationId: string;
  deviceId: string | null;
}

export interface DecodedBarcode {
  format: string;
  value: string;
}

export interface JobSummary {
  id: string;
  source: string;
  label: string;
  bytes: number;
  barcodes: DecodedBarcode[];
  capturedAt: string;
  forwarded: boolean;
  error: string | null;
}

export interface CaptureStatus {
  running: boolean;
  mode: string;
  pending: number;
  jobs: number;
}

export interface SystemPrinter {
  name: string;
  driver: string;
  port: string;
  address: string | null;
  isVirtual: boolean;
}

export interface VirtualPrinterStatus {
  installed: boolean;
  name: string;
  detail: string;
}

export interface LoginStart {
  userCode: string;
  verificationUri: string;
  verificationUriComplete: string | null;
  expiresIn: number;
  interval: number;
}

export interface LoginPoll {
  status: "authorized" | "pending" | "expired" | "denied" | string;
}

export interface SyncResult {
  synced: number;
  pending: number;
}
