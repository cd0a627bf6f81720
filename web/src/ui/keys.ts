// Keyboard helpers shared by the views.

interface KeyLike {
  key: string;
  keyCode?: number;
  nativeEvent?: { isComposing?: boolean };
  isComposing?: boolean;
}

/**
 * True while an input method is composing: its Enter picks a candidate and
 * must not send or submit. WebKit reports keyCode 229 for those keys.
 */
export function isComposing(e: KeyLike): boolean {
  return e.nativeEvent?.isComposing === true || e.isComposing === true || e.keyCode === 229;
}
