// The left side of the application: the title, the days together, the
// connection's dot, clear chat, the views' buttons and who is logged in.

import type { ReactNode } from "react";
import { useT, type Translate } from "../../i18n";
import { companionDay } from "../../lib/time";
import * as icons from "../../ui/icons";
import "./sidebar.css";

/** "138****8000" for 7 or more characters; shorter numbers as they are. */
export function maskPhone(phone: string): string {
  if (phone.length < 7) return phone;
  return `${phone.slice(0, 3)}****${phone.slice(-4)}`;
}

export interface SidebarProps {
  connected: boolean;
  connecting: boolean;
  isLoggedIn: boolean;
  phone: string;
  createdAt: number | null;
  onClearChat: () => void;
  /** The views' buttons, in their order. */
  buttons: SidebarButtonProps[];
}

/** A view's button in the footer. */
export interface SidebarButtonProps {
  name: string;
  icon: keyof typeof icons;
  label: (t: Translate) => string;
  /** The small red dot of something new. */
  dot: boolean;
  onOpen: () => void;
}

function FooterButton({ icon, label, onClick, dot }: { icon: ReactNode; label: string; onClick: () => void; dot: boolean }) {
  return (
    <button type="button" className="footer-btn sidebar-footer-btn" onClick={onClick}>
      {icon}
      <span>{label}</span>
      {dot && <span className="changelog-red-dot" aria-label="new" />}
    </button>
  );
}

export function Sidebar(props: SidebarProps) {
  const t = useT();
  const state = props.connected ? "connected" : props.connecting ? "connecting" : "disconnected";
  return (
    <nav className="sidebar" aria-label="泽朵">
      <div className="sidebar-header">
        <span className="app-title">泽朵</span>
        {props.createdAt !== null && (
          <span className="sidebar-days">
            陪伴你第 {companionDay(props.createdAt)} 天
          </span>
        )}
        <span className={`status-dot ${state}`} role="img" aria-label={t(`status.${state}`)} title={t(`status.${state}`)} />
      </div>
      <button type="button" className="btn-new-chat" onClick={props.onClearChat}>
        {t("sidebar.clearChat")}
      </button>
      <div className="sidebar-footer">
        <div className="sidebar-footer-grid" role="group" aria-label={t("a11y.accountEntries")}>
          {props.buttons.map(({ name, icon, label, dot, onOpen }) => {
            const Icon = icons[icon];
            return <FooterButton key={name} icon={<Icon />} label={label(t)} onClick={onOpen} dot={dot} />;
          })}
        </div>
        <div className="sidebar-footer-info">
          <span className="sidebar-user-status">{props.isLoggedIn ? maskPhone(props.phone) : t("sidebar.notLoggedIn")}</span>
        </div>
      </div>
    </nav>
  );
}
