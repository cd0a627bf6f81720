// The body's font stack names the macOS and Windows system faces first. On
// Linux none of them is installed, and fontconfig fails each name for every
// weight the first screen uses, a good part of the start. There the style
// sheet puts the CJK sans the program depends on (it covers Latin and
// Chinese) first, so those names are never looked up; elsewhere the stack
// stays as it is.

/** Whether this user agent runs on a Linux desktop (an Android phone is not one). */
export function onLinuxDesktop(userAgent: string): boolean {
  return /\bLinux\b/.test(userAgent) && !/\bAndroid\b/.test(userAgent);
}

/** Marks the document for the style sheet's Linux font stack; before the first render. */
export function markFontPlatform(root: HTMLElement = document.documentElement, userAgent: string = navigator.userAgent) {
  if (onLinuxDesktop(userAgent)) root.dataset.fonts = "linux";
}
