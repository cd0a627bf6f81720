// The page's side of the shell's updater: the check, the download-and-install
// with its progress, and the restart. React-free; the update dialog drives it.

import {
  processRestart,
  updaterCheck,
  updaterDownloadAndInstall,
  type DownloadEvent,
  type UpdateMetadata,
} from "../native/plugins";

export type { UpdateMetadata } from "../native/plugins";

export type ProgressPhase = "started" | "downloading" | "finished";
export type ProgressReport = (phase: ProgressPhase, fraction: number, downloaded: number, total: number) => void;

export interface UpdaterShell {
  check(): Promise<UpdateMetadata | null>;
  downloadAndInstall(rid: number, onEvent: (event: DownloadEvent) => void): Promise<unknown>;
  restart(): Promise<unknown>;
}

export const nativeUpdaterShell: UpdaterShell = {
  check: updaterCheck,
  downloadAndInstall: updaterDownloadAndInstall,
  restart: processRestart,
};

export function errorMessage(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error && typeof error.message === "string") {
    return error.message;
  }
  return String(error);
}

let lastCheckError: string | null = null;

/** Why the last check failed; null when it did not. */
export function getLastCheckError(): string | null {
  return lastCheckError;
}

/** The available update, or null (none, or the check failed: see getLastCheckError). */
export async function checkForUpdate(shell: UpdaterShell = nativeUpdaterShell): Promise<UpdateMetadata | null> {
  lastCheckError = null;
  try {
    return await shell.check();
  } catch (e) {
    lastCheckError = errorMessage(e);
    console.error("[UpdateChecker] check error:", lastCheckError);
    return null;
  }
}

/** Downloads and installs; progress goes to `report`. Rejects as the shell does. */
export async function downloadAndInstall(
  update: UpdateMetadata,
  report: ProgressReport,
  shell: UpdaterShell = nativeUpdaterShell,
): Promise<void> {
  let downloaded = 0;
  let total = 0;
  await shell.downloadAndInstall(update.rid, (event) => {
    switch (event.event) {
      case "Started":
        total = event.data.contentLength ?? 0;
        report("started", 0, 0, total);
        break;
      case "Progress":
        downloaded += event.data.chunkLength;
        report("downloading", total > 0 ? downloaded / total : 0, downloaded, total);
        break;
      case "Finished":
        report("finished", 1, total, total);
        break;
    }
  });
}

export function relaunch(shell: UpdaterShell = nativeUpdaterShell): Promise<unknown> {
  return shell.restart();
}

/** "512 B", "1.5 KB", "1.0 MB". */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
