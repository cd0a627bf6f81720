// The shell's own commands ("plugin:{group}|{command}") that the page calls.
// The native side checks each against its permission table.

import { Channel, invoke } from "./bridge";

/** A release the updater's check found; `rid` names it on the native side. */
export interface UpdateMetadata {
  rid: number;
  available: boolean;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** Opens an address with the system's default handler (http, https, mailto, tel). */
export function shellOpen(path: string): Promise<null> {
  return invoke<null>("plugin:shell|open", { path });
}

/** The newer release the feed offers, or null. */
export function updaterCheck(): Promise<UpdateMetadata | null> {
  return invoke<UpdateMetadata | null>("plugin:updater|check", {});
}

/** Downloads, verifies and installs the release, reporting progress. */
export function updaterDownloadAndInstall(
  rid: number,
  onEvent: (event: DownloadEvent) => void,
): Promise<null> {
  const channel = new Channel<DownloadEvent>(onEvent);
  return invoke<null>("plugin:updater|download_and_install", { onEvent: channel, rid, options: {} });
}

/** Releases a handle the updater gave out (a release or a download). */
export function resourcesClose(rid: number): Promise<null> {
  return invoke<null>("plugin:resources|close", { rid });
}

/** Starts the program anew and ends this one. */
export function processRestart(): Promise<null> {
  return invoke<null>("plugin:process|restart", {});
}
