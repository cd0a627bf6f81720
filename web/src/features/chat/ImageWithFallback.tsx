// An image of a message: loaded directly, and when that fails once, through
// the native side (free of the page's cross-origin limits) as bytes. Only
// web addresses get either; an image that still fails disappears.

import { useEffect, useState } from "react";
import { isLoadableImage } from "../../lib/urls";
import { call } from "../../native/commands";

type Step = "direct" | "native" | "gone";

/** The native answer, [type, base64 of the bytes], as a blob's type and bytes; null for any other shape. */
export function bytesOf(answer: unknown): { type: string; bytes: Uint8Array } | null {
  if (!Array.isArray(answer) || answer.length !== 2) return null;
  const [type, data] = answer;
  if (typeof type !== "string" || typeof data !== "string") return null;
  let binary: string;
  try {
    binary = atob(data);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return { type: type.startsWith("image/") ? type : "image/png", bytes };
}

function Loaded({
  src,
  alt,
  className,
  onClick,
  platformBase,
}: {
  src: string;
  alt: string;
  className?: string;
  onClick?: () => void;
  platformBase?: string | null;
}) {
  const allowed = isLoadableImage(src, platformBase);
  const [step, setStep] = useState<Step>(allowed ? "direct" : "gone");
  const [objectUrl, setObjectUrl] = useState<string | null>(null);

  useEffect(() => {
    if (step !== "native") return;
    let live = true;
    let made: string | null = null;
    call("fetch_image_bytes", { url: src }).then(
      (answer) => {
        const image = bytesOf(answer);
        if (!live) return;
        if (!image) return setStep("gone");
        made = URL.createObjectURL(new Blob([image.bytes as BlobPart], { type: image.type }));
        setObjectUrl(made);
      },
      () => live && setStep("gone"),
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [step, src]);

  if (step === "gone") return null;
  const shown = step === "direct" ? src : objectUrl;
  if (!shown) return null;
  return (
    <img
      src={shown}
      alt={alt}
      className={className}
      onClick={onClick}
      referrerPolicy="no-referrer"
      onError={() => setStep(step === "direct" ? "native" : "gone")}
    />
  );
}

/** A new source starts again from the direct load. */
export function ImageWithFallback(props: {
  src: string;
  alt: string;
  className?: string;
  onClick?: () => void;
  platformBase?: string | null;
}) {
  return <Loaded key={props.src} {...props} />;
}
