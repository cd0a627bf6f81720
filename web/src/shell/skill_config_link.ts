// STAND-IN, to be replaced by the chat's server connection hook
// (`useServerConnection`) when it lands in this shell: the skills view's
// settings form needs "skill.config.get" / "skill.config.set" over the native
// server connection and the "skill.config.response" event. This opens that
// connection only while the skills view is shown, and offers the form the same
// members the hook has (`setOnSkillConfig`, `requestSkillConfig`,
// `saveSkillConfig`), so the swap is one line in App.tsx.

import { useEffect, useMemo } from "react";
import type { SkillConfigConnection } from "../features/skills/config_form";
import { Channel } from "../native/bridge";
import { call } from "../native/commands";
import type { UiEvent } from "../native/events";

// The native side holds one server connection: opening and closing it are
// done one after the other, so a close never ends the connection that a later
// open made (a view closed and opened again at once).
let previous: Promise<unknown> = Promise.resolve();

class SkillConfigLink implements SkillConfigConnection {
  private listener: ((payload: unknown) => void) | null = null;
  private connected: Promise<unknown> = Promise.reject(new Error("Not connected"));

  constructor(
    private readonly serverUrl: string,
    private readonly authToken: string,
  ) {
    this.connected.catch(() => {});
  }

  open(): () => void {
    let closed = false;
    const channel = new Channel<UiEvent>((event) => {
      if (!closed && event.type === "skill.config.response") this.listener?.(event.payload);
    });
    const connected = previous.then(() =>
      call("connect_server", {
        url: this.serverUrl,
        mode: "builtin",
        authToken: this.authToken || null,
        onEvent: channel,
      }),
    );
    connected.catch(() => {});
    this.connected = connected;
    previous = connected.catch(() => {});
    return () => {
      closed = true;
      previous = previous.then(() => call("disconnect_server").catch(() => {}));
    };
  }

  setOnSkillConfig(listener: ((payload: unknown) => void) | null): void {
    this.listener = listener;
  }

  async requestSkillConfig(skillName: string): Promise<unknown> {
    await this.connected;
    return call("request_skill_config", { skillName });
  }

  async saveSkillConfig(skillName: string, config: Record<string, unknown>): Promise<unknown> {
    await this.connected;
    return call("set_skill_config", { skillName, config });
  }
}

export function useSkillConfigLink(active: boolean, serverUrl: string, authToken: string): SkillConfigConnection | null {
  const link = useMemo(() => new SkillConfigLink(serverUrl, authToken), [serverUrl, authToken]);
  useEffect(() => (active ? link.open() : undefined), [active, link]);
  return active ? link : null;
}
