// The assistant's mascot: one of four pictures served with the page, in a
// box of a named or given size, with a gentle animation per state.

export type MascotState = "idle" | "thinking" | "happy" | "proactive";
export type MascotSize = "small" | "medium" | "large" | (string & {}) | number;

const PIXELS: Record<string, number> = { small: 32, medium: 42, large: 64 };

export function mascotPixels(size?: MascotSize): number {
  if (size === undefined) return 40;
  if (typeof size === "number") return size;
  return PIXELS[size] ?? 42;
}

const ANIMATION: Record<MascotState, string> = {
  thinking: "avatar-thinking",
  proactive: "avatar-bounce",
  idle: "avatar-breathe",
  happy: "avatar-breathe",
};

export function Mascot({
  size,
  state = "idle",
  animated = true,
}: {
  size?: MascotSize;
  state?: MascotState;
  animated?: boolean;
}) {
  const px = mascotPixels(size);
  const className = animated ? `assistant-avatar mascot ${ANIMATION[state]}` : "assistant-avatar mascot";
  // Any size may be asked for: the box's is the one style set here.
  return (
    <div className={className} style={{ width: px, height: px }}>
      <img src={`/avatar/${state}.jpg`} alt={state} draggable={false} className="mascot-picture" />
    </div>
  );
}
