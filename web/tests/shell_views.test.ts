import { beforeEach, describe, expect, it } from "vitest";
import { openViews, shownView, type ViewName } from "../src/shell/views";

const { closeForNewChat, closeOnEscape, closeView, openFromSidebar, openMembershipForUpgrade, openTradingFromSkills, openView } =
  openViews.getState();

const shown = () => shownView(openViews.getState().open);
const open = () => (Object.entries(openViews.getState().open) as Array<[ViewName, boolean]>).filter(([, v]) => v).map(([k]) => k);

describe("the main panel's views", () => {
  beforeEach(() => {
    for (const name of Object.keys(openViews.getState().open) as ViewName[]) closeView(name);
  });

  it("shows the first open view in the shell's order, else the chat", () => {
    expect(shown()).toBe(null);
    openView("mySkills");
    openView("membership");
    expect(shown()).toBe("membership");
    openView("trading");
    openView("customerService");
    expect(shown()).toBe("customerService");
    closeView("customerService");
    expect(shown()).toBe("trading");
  });

  it("lets the sidebar's views replace each other, while membership waits under them", () => {
    openFromSidebar("membership");
    openView("mySkills");
    openFromSidebar("settings");
    expect(open()).toEqual(["settings", "membership"]);
    openFromSidebar("skills");
    expect(open()).toEqual(["skills", "membership"]);
    closeView("skills");
    expect(shown()).toBe("membership");
  });

  it("leaves the skills view for the trading analysis, and membership for an upgrade", () => {
    openFromSidebar("skills");
    openTradingFromSkills();
    expect(open()).toEqual(["trading"]);
    openView("memory");
    openMembershipForUpgrade();
    expect(open()).toEqual(["trading", "membership"]);
  });

  it.each(
    (["customerService", "trading"] as const).flatMap((frame) =>
      (["settings", "skills", "memory", "membership"] as const).map((view) => [frame, view] as const),
    ),
  )("closes the %s frame when the sidebar opens %s", (frame, view) => {
    openView(frame);
    openFromSidebar(view);
    expect(shown()).toBe(view);
    expect(open()).toEqual([view]);
  });

  it("closes one view per Escape: trading, my skills, settings, skills, memory, membership", () => {
    for (const name of ["membership", "memory", "skills", "settings", "mySkills", "trading"] as const) openView(name);
    const after: Array<ViewName | null> = [];
    while (closeOnEscape()) after.push(shown());
    // my skills goes before settings although settings shows over it.
    expect(after).toEqual(["settings", "settings", "skills", "memory", "membership", null]);
    // The customer service has its own way back.
    openView("customerService");
    expect(closeOnEscape()).toBe(false);
    expect(open()).toEqual(["customerService"]);
  });

  it("goes back to the chat on a new chat, keeping membership and the frames", () => {
    openView("membership");
    openView("trading");
    openView("settings");
    openView("mySkills");
    closeForNewChat();
    expect(open()).toEqual(["trading", "membership"]);
  });
});
