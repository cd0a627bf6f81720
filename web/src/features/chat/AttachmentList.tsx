// The attachments of a message: images with a preview and a download button,
// other files as cards that download on a click.

import { useState } from "react";
import { isRecord } from "../../lib/values";
import { attachmentAddressOf } from "../../lib/urls";
import { call } from "../../native/commands";
import { DownloadIcon, FileIcon } from "../../ui/icons";
import { ImageWithFallback } from "./ImageWithFallback";
import "./chat.css";

export interface MessageAttachment {
  id?: string;
  type?: string;
  url: string;
  name?: string;
  size?: number;
  mimeType?: string;
}

/** The attachments of a message that can be shown (a url at least). */
export function attachmentsOf(list: unknown[] | undefined): MessageAttachment[] {
  if (!list) return [];
  return list.filter((a): a is MessageAttachment => isRecord(a) && typeof a.url === "string" && a.url !== "");
}

/** Absolute http(s) addresses as they are; anything else is a path on the platform (null when it leaves it). */
export function attachmentAddress(url: string, platformBase: string | null): string | null {
  return attachmentAddressOf(url, platformBase);
}

/** The shown name: URL-decoded; "file" when there is none; unchanged when it cannot be decoded. */
export function attachmentName(name: unknown): string {
  if (typeof name !== "string" || name === "") return "file";
  try {
    return decodeURIComponent(name);
  } catch {
    return name;
  }
}

export function sizeInKb(size: unknown): string {
  const bytes = typeof size === "number" && Number.isFinite(size) ? size : 0;
  return `${(bytes / 1024).toFixed(1)} KB`;
}


export function AttachmentList({
  attachments,
  platformBase,
  onImageClick,
}: {
  attachments: MessageAttachment[];
  platformBase: string | null;
  onImageClick?: (address: string) => void;
}) {
  const [downloading, setDownloading] = useState<Set<string>>(() => new Set());

  const download = async (address: string, name: string) => {
    if (downloading.has(address)) return;
    setDownloading((d) => new Set(d).add(address));
    try {
      const path = await call("download_file", { url: address, fileName: name });
      console.info("[Download] Saved to:", path);
      alert(`Saved to ${path}`);
    } catch (error) {
      console.warn("[Download] Failed:", error);
      call("open_url", { url: address }).catch(() => {});
    } finally {
      setDownloading((d) => {
        const next = new Set(d);
        next.delete(address);
        return next;
      });
    }
  };

  return (
    <div className="message-attachments">
      {attachments.map((a, i) => {
        const address = attachmentAddress(a.url, platformBase);
        // An address that would leave the platform is not offered at all.
        if (address === null) return null;
        const name = attachmentName(a.name);
        if (a.type === "image") {
          return (
            <div className="attachment-image" key={a.id ?? i}>
              <ImageWithFallback
                src={address}
                alt={name}
                className="attachment-image-picture"
                platformBase={platformBase}
                onClick={() => onImageClick?.(address)}
              />
              <div className="attachment-image-caption">
                <span className="attachment-image-name">{name}</span>
                <button
                  type="button"
                  className="copy-btn action-inline"
                  title="Download"
                  aria-label={`Download ${name}`}
                  onClick={() => void download(address, name)}
                >
                  <DownloadIcon size={12} />
                </button>
              </div>
            </div>
          );
        }
        const busy = downloading.has(address);
        return (
          <button
            type="button"
            className={busy ? "attachment-file-card busy" : "attachment-file-card"}
            key={a.id ?? i}
            aria-busy={busy}
            aria-label={`${name}, ${sizeInKb(a.size)}`}
            onClick={() => void download(address, name)}
          >
            <FileIcon size={20} />
            <span className="attachment-file-info">
              <span className="attachment-file-name">{name}</span>
              <span className="attachment-file-size">{sizeInKb(a.size)}</span>
            </span>
            {busy ? <span className="spinner attachment-spinner" /> : <DownloadIcon size={16} />}
          </button>
        );
      })}
    </div>
  );
}
