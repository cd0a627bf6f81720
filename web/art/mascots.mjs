#!/usr/bin/env node
// Draws the four mascot pictures (idle, thinking, happy, proactive) as SVG and
// renders them to the 512 x 512 JPEG files the page ships in public/avatar/.
//
//   node art/mascots.mjs          (needs rsvg-convert and convert: librsvg2-bin, imagemagick)
//
// The SVG sources are written beside this script; the JPEGs are committed, so
// building the page needs neither tool.

import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "public", "avatar");

const INK = "#5A3825";
const SKIN = "#FFE6D3";
const SKIN_SHADE = "#F7CBB0";
const HAIR = "#6E4328";
const HAIR_LIGHT = "#9A6443";
const HAIR_SHINE = "#C89A78";
const YELLOW = "#FFD23F";
const ORANGE = "#FF8A3D";

const defs = `
  <defs>
    <radialGradient id="iris" cx="50%" cy="35%" r="70%">
      <stop offset="0" stop-color="#A0592C"/>
      <stop offset="0.6" stop-color="#5C2E14"/>
      <stop offset="1" stop-color="#2E160A"/>
    </radialGradient>
    <linearGradient id="hair" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="${HAIR_LIGHT}"/>
      <stop offset="1" stop-color="${HAIR}"/>
    </linearGradient>
    <linearGradient id="shirt" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#FFF4E8"/>
      <stop offset="1" stop-color="#FFE0C2"/>
    </linearGradient>
    <radialGradient id="skin" cx="50%" cy="40%" r="65%">
      <stop offset="0" stop-color="#FFF0E4"/>
      <stop offset="1" stop-color="${SKIN}"/>
    </radialGradient>
  </defs>`;

// Shoulders, neck, the back of the bob and the face.
const body = `
  <path d="M70 512 C 80 440, 150 412, 210 404 L 302 404 C 362 412, 432 440, 442 512 Z"
        fill="url(#shirt)" stroke="${INK}" stroke-width="4"/>
  <path d="M214 404 C 230 438, 282 438, 298 404" fill="none" stroke="${ORANGE}" stroke-width="8" stroke-linecap="round"/>
  <rect x="226" y="360" width="60" height="52" rx="20" fill="${SKIN_SHADE}" stroke="${INK}" stroke-width="4"/>
  <path d="M92 250 C 86 120, 176 62, 256 62 C 336 62, 426 120, 420 250
           C 418 312, 414 356, 392 386 C 370 396, 350 392, 340 380 L 172 380
           C 162 392, 142 396, 120 386 C 98 356, 94 312, 92 250 Z"
        fill="url(#hair)" stroke="${INK}" stroke-width="4"/>
  <ellipse cx="256" cy="262" rx="134" ry="124" fill="url(#skin)" stroke="${INK}" stroke-width="4"/>`;

// Bangs over the forehead, side locks, and the gloss on the hair.
const bangs = `
  <path d="M118 236 C 112 150, 176 96, 256 96 C 336 96, 400 150, 394 236
           C 380 206, 364 192, 346 186 C 342 204, 330 214, 316 218
           C 314 196, 300 182, 284 176 C 276 200, 258 210, 236 212
           C 238 192, 230 180, 218 174 C 200 196, 176 206, 152 206
           C 136 212, 126 222, 118 236 Z"
        fill="url(#hair)" stroke="${INK}" stroke-width="4" stroke-linejoin="round"/>
  <path d="M122 240 C 112 290, 118 340, 140 378" fill="none" stroke="${INK}" stroke-width="4"/>
  <path d="M390 240 C 400 290, 394 340, 372 378" fill="none" stroke="${INK}" stroke-width="4"/>
  <path d="M168 122 C 196 104, 236 98, 268 102" fill="none" stroke="${HAIR_SHINE}" stroke-width="10" stroke-linecap="round" opacity="0.8"/>
  <path d="M290 106 C 316 110, 340 122, 356 138" fill="none" stroke="${HAIR_SHINE}" stroke-width="6" stroke-linecap="round" opacity="0.7"/>`;

// The yellow flower clip with its little smiling face (left) and the orange bar clip (right).
function flowerClip() {
  const petals = [0, 72, 144, 216, 288]
    .map(
      (a) =>
        `<ellipse cx="0" cy="-24" rx="15" ry="20" transform="rotate(${a})" fill="${YELLOW}" stroke="${INK}" stroke-width="3"/>`,
    )
    .join("");
  return `
  <g transform="translate(146 170) rotate(-12)">
    ${petals}
    <circle r="16" fill="#FFE98A" stroke="${INK}" stroke-width="3"/>
    <circle cx="-5" cy="-3" r="2.4" fill="${INK}"/>
    <circle cx="5" cy="-3" r="2.4" fill="${INK}"/>
    <path d="M-6 4 Q 0 10 6 4" fill="none" stroke="${INK}" stroke-width="2.4" stroke-linecap="round"/>
  </g>
  <g transform="translate(352 168) rotate(28)">
    <rect x="-30" y="-9" width="60" height="18" rx="9" fill="${ORANGE}" stroke="${INK}" stroke-width="3"/>
    <rect x="-20" y="-4" width="26" height="5" rx="2.5" fill="#FFC08F"/>
  </g>`;
}

function openEye(cx, cy, sparkle = false) {
  const shine = sparkle
    ? `<path d="M${cx - 6} ${cy - 16} l 4 -9 l 4 9 l 9 4 l -9 4 l -4 9 l -4 -9 l -9 -4 Z" fill="#fff"/>`
    : `<circle cx="${cx - 7}" cy="${cy - 11}" r="8" fill="#fff"/>`;
  return `
  <ellipse cx="${cx}" cy="${cy}" rx="22" ry="29" fill="url(#iris)" stroke="${INK}" stroke-width="3"/>
  ${shine}
  <circle cx="${cx + 8}" cy="${cy + 11}" r="4" fill="#fff" opacity="0.9"/>
  <path d="M${cx - 26} ${cy - 30} Q ${cx} ${cy - 42} ${cx + 26} ${cy - 30}" fill="none" stroke="${INK}" stroke-width="5" stroke-linecap="round"/>`;
}

/** An eye shut in a smile (^), as in a wink or laughter. */
function closedEye(cx, cy) {
  return `<path d="M${cx - 22} ${cy + 6} Q ${cx} ${cy - 20} ${cx + 22} ${cy + 6}" fill="none" stroke="${INK}" stroke-width="6" stroke-linecap="round"/>`;
}

const blush = `
  <ellipse cx="176" cy="318" rx="24" ry="13" fill="#FF9E9E" opacity="0.45"/>
  <ellipse cx="336" cy="318" rx="24" ry="13" fill="#FF9E9E" opacity="0.45"/>`;

function openSmile(width = 30, depth = 30) {
  return `
  <path d="M${256 - width} 318 Q 256 ${318 + depth * 1.6} ${256 + width} 318 Z" fill="#B8473A" stroke="${INK}" stroke-width="4" stroke-linejoin="round"/>
  <path d="M${256 - width * 0.5} ${318 + depth * 0.55} Q 256 ${318 + depth * 0.95} ${256 + width * 0.5} ${318 + depth * 0.55}" fill="#FF8C8C"/>`;
}

function sparkle(x, y, size, color = YELLOW) {
  const s = size;
  return `<path d="M${x} ${y - s} Q ${x + s * 0.18} ${y - s * 0.18} ${x + s} ${y} Q ${x + s * 0.18} ${y + s * 0.18} ${x} ${y + s} Q ${x - s * 0.18} ${y + s * 0.18} ${x - s} ${y} Q ${x - s * 0.18} ${y - s * 0.18} ${x} ${y - s} Z" fill="${color}" stroke="${INK}" stroke-width="2.5" stroke-linejoin="round"/>`;
}

const hand = (d) => `<path d="${d}" fill="${SKIN}" stroke="${INK}" stroke-width="4" stroke-linejoin="round"/>`;

const states = {
  // Winking, open smile, a thumbs-up and a yellow sparkle beside the hand.
  idle: `
    ${openEye(206, 268)}
    ${closedEye(306, 270)}
    ${blush}
    ${openSmile(28, 26)}
    ${hand("M360 470 C 350 440, 352 414, 372 408 L 384 404 C 382 382, 386 350, 398 344 C 412 340, 418 356, 414 380 L 410 404 L 440 406 C 458 408, 462 428, 452 440 C 462 446, 462 464, 450 470 C 456 482, 446 496, 432 496 L 380 496 C 366 494, 362 484, 360 470 Z")}
    <path d="M412 430 L 446 430 M410 452 L 448 452 M408 474 L 440 474" stroke="${INK}" stroke-width="3" stroke-linecap="round"/>
    ${sparkle(466, 366, 22)}
    ${sparkle(330, 452, 11)}`,
  // Finger on the chin, brows raised in doubt, a thought bubble with an orange question mark.
  thinking: `
    ${openEye(206, 272)}
    ${openEye(306, 272)}
    <path d="M180 224 Q 204 206 230 214" fill="none" stroke="${INK}" stroke-width="6" stroke-linecap="round"/>
    <path d="M282 206 Q 308 196 334 212" fill="none" stroke="${INK}" stroke-width="6" stroke-linecap="round"/>
    ${blush}
    <path d="M238 334 Q 256 326 276 336" fill="none" stroke="${INK}" stroke-width="5" stroke-linecap="round"/>
    <g transform="translate(-40 6)">
      ${hand("M300 512 L 306 430 C 306 414, 314 404, 326 404 L 326 380 C 326 366, 344 364, 346 378 L 346 406 C 360 410, 366 424, 362 440 L 352 512 Z")}
    </g>
    <circle cx="412" cy="112" r="8" fill="#fff" stroke="${INK}" stroke-width="3"/>
    <circle cx="432" cy="84" r="12" fill="#fff" stroke="${INK}" stroke-width="3"/>
    <path d="M420 58 C 410 30, 440 10, 462 24 C 480 8, 508 26, 500 48 C 514 64, 500 90, 480 84 C 468 100, 436 96, 434 78 C 414 80, 408 64, 420 58 Z" fill="#fff" stroke="${INK}" stroke-width="3"/>
    <text x="460" y="72" font-family="DejaVu Sans, sans-serif" font-size="44" font-weight="700" text-anchor="middle" fill="${ORANGE}" stroke="${INK}" stroke-width="1.5">?</text>`,
  // Eyes closed in laughter, open mouth, yellow burst strokes at the upper right.
  happy: `
    ${closedEye(206, 272)}
    ${closedEye(306, 272)}
    ${blush}
    ${openSmile(38, 36)}
    <g stroke="${YELLOW}" stroke-width="9" stroke-linecap="round">
      <path d="M410 92 L 436 58"/>
      <path d="M436 132 L 478 118"/>
      <path d="M396 60 L 398 26"/>
      <path d="M446 168 L 486 178"/>
    </g>
    <g stroke="${INK}" stroke-width="2" stroke-linecap="round" fill="none" opacity="0.6">
      <path d="M410 92 L 436 58"/>
      <path d="M436 132 L 478 118"/>
      <path d="M396 60 L 398 26"/>
      <path d="M446 168 L 486 178"/>
    </g>`,
  // Waving with an open hand, sparkling eyes, open smile, motion strokes beside the hand.
  proactive: `
    ${openEye(206, 268, true)}
    ${openEye(306, 268, true)}
    ${blush}
    ${openSmile(32, 30)}
    ${hand("M392 512 L 404 420 C 388 406, 384 388, 392 376 L 376 318 C 372 304, 388 296, 396 308 L 414 356 L 404 292 C 402 276, 420 274, 424 288 L 438 350 L 440 284 C 442 268, 460 270, 460 286 L 460 352 L 472 306 C 476 292, 494 296, 492 312 L 478 392 C 474 418, 462 430, 448 436 L 440 512 Z")}
    <g fill="none" stroke="${ORANGE}" stroke-width="6" stroke-linecap="round">
      <path d="M362 296 Q 350 318 356 342"/>
      <path d="M344 282 Q 326 314 334 350"/>
      <path d="M500 272 Q 512 292 506 318"/>
    </g>
    ${sparkle(130, 96, 14)}`,
};

function svg(state) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">${defs}
  <rect width="512" height="512" fill="#fff"/>${body}${bangs}${flowerClip()}${states[state]}
</svg>
`;
}

mkdirSync(out, { recursive: true });
for (const state of Object.keys(states)) {
  const svgPath = join(here, `${state}.svg`);
  writeFileSync(svgPath, svg(state));
  const png = join(here, `${state}.png`);
  execFileSync("rsvg-convert", ["-w", "512", "-h", "512", "-b", "white", "-o", png, svgPath]);
  // Baseline JFIF JPEG, no metadata, so the files are the same on every run.
  execFileSync("convert", [png, "-strip", "-interlace", "none", "-quality", "90", join(out, `${state}.jpg`)]);
  execFileSync("rm", [png]);
}
