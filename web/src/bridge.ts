// The page's side of the bridge to the native program: commands, events and the shell's services.
// Nothing else in the page touches window.webkit.

type Handler = (payload: unknown) => void;

interface NativeBridge {
  postMessage(message: { cmd: string; args: unknown }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { quorvel?: NativeBridge } };
    __quorvel_event?: (event: string, payload: unknown, id?: number) => void;
  }
}

const listeners = new Map<number, { event: string; handler: Handler }>();
let nextListenerId = 1;

// The native side delivers events here; with `id` only that listener hears it (an updater channel).
window.__quorvel_event = (event, payload, id) => {
  for (const [listenerId, listener] of [...listeners]) {
    if (listener.event === event && (id === undefined || id === listenerId)) listener.handler(payload);
  }
};

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// Calls a command or shell service. Rejects with the error text (a string), never with an Error.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const native = window.webkit?.messageHandlers?.quorvel;
  if (!native) throw "The native bridge is not available.";
  // A value that cannot be cloned never reaches the native side and its promise never settles.
  const plain: unknown = JSON.parse(JSON.stringify(args));
  try {
    return (await native.postMessage({ cmd, args: plain })) as T;
  } catch (error) {
    throw errorText(error);
  }
}

export type Unlisten = () => Promise<void>;

async function register(event: string, handler: Handler): Promise<number> {
  const id = nextListenerId++;
  listeners.set(id, { event, handler });
  try {
    await invoke("event|listen", { event, id });
  } catch (error) {
    listeners.delete(id);
    throw error;
  }
  return id;
}

async function unregister(event: string, id: number): Promise<void> {
  listeners.delete(id);
  await invoke("event|unlisten", { event, id });
}

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const id = await register(event, handler as Handler);
  return () => unregister(event, id);
}

export const getVersion = (): Promise<string> => invoke<string>("app|version");
export const getBundleType = (): Promise<string> => invoke<string>("app|bundle_type");
export const openUrl = (url: string): Promise<void> => invoke<void>("opener|open_url", { url });
export const relaunch = (): Promise<void> => invoke<void>("process|restart");
export const exit = (code = 0): Promise<void> => invoke<void>("process|exit", { code });

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

// An update the updater offers; `rid` names the native handle until close() releases it.
export interface Update {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  close(): Promise<void>;
}

interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

const downloadChannel = "updater|download";

export async function check(): Promise<Update | null> {
  const found = await invoke<UpdateMetadata | null>("updater|check");
  if (!found) return null;
  return {
    ...found,
    async downloadAndInstall(onEvent) {
      const id = await register(downloadChannel, (payload) => onEvent?.(payload as DownloadEvent));
      try {
        await invoke("updater|download_and_install", { rid: found.rid, id });
      } finally {
        await unregister(downloadChannel, id).catch(() => undefined);
      }
    },
    close: () => invoke<void>("resources|close", { rid: found.rid }),
  };
}
