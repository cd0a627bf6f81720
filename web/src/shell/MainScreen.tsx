// The logged-in screen: the sidebar, the main panel (the chat, or a view
// opened over it) and the status bar. The chat's machinery runs in
// chat_runtime; this screen shows it and hands the user's actions to it.

import { useCallback, useLayoutEffect, useRef } from "react";
import { useStore } from "zustand";
import { focusChat } from "../features/chat/chat_focus";
import { useShallow } from "zustand/react/shallow";
import { ChatInput, offlineReason } from "../features/chat/ChatInput";
import { ClearedNotice } from "../features/chat/ClearedNotice";
import { MessageList } from "../features/chat/MessageList";
import { QuotaBar, QuotaDialog } from "../features/chat/QuotaBar";
import { StatusBar } from "../features/chat/StatusBar";
import { TodayScreen } from "../features/chat/TodayScreen";
import { Sidebar, type SidebarButtonProps } from "../features/sidebar/Sidebar";
import { VaultPasswordDialog } from "../features/vault/VaultPasswordDialog";
import { useT } from "../i18n";
import { ErrorBoundary, ViewError } from "../ui/ErrorBoundary";
import { companionDay } from "../lib/time";
import { useAuth } from "../stores/auth";
import { useSettings } from "../stores/settings";
import { selectRoute } from "../stores/connection_profile";
import {
  agentRoutes,
  chatSession,
  newChat,
  phoneBridges,
  platformBaseOf,
  serverRoute,
  shellState,
} from "./chat_runtime";
import { usePlatformToken } from "./server_pick";
import { TrialBanner, trialBanner } from "./TrialBanner";
import { ViewHost } from "./ViewHost";
import { openViews, shownView, SIDEBAR_VIEWS, viewRow } from "./views";

// The same handlers on every draw: the message rows are not drawn again for them.
const showMySkills = () => openViews.getState().openView("mySkills");
const openTradingAnalysis = () => openViews.getState().openView("trading");
/** The used-up quota's upgrade: the dialog closes and membership opens. */
const upgradeFromQuota = () => {
  serverRoute.getState().clearQuotaError();
  openViews.getState().openMembershipForUpgrade();
};

export default function MainScreen() {
  const t = useT();
  // Only the fields drawn here: the screen is not drawn again for anything
  // else, a piece of a reply above all (only its row reads the text).
  const settings = useSettings(
    useShallow((s) => ({
      mode: s.mode,
      serverUrl: s.serverUrl,
      locale: s.locale,
      agentBridgeEnabled: s.agentBridgeEnabled,
      bridgeEnabled: s.bridgeEnabled,
    })),
  );
  const route = useSettings((s) => selectRoute(s));
  const auth = useAuth(
    useShallow((s) => ({
      isLoggedIn: s.isLoggedIn,
      userId: s.userId,
      phone: s.phone,
      createdAt: s.createdAt,
      setPlan: s.setPlan,
    })),
  );
  const server = useStore(
    serverRoute,
    useShallow((s) => ({
      connected: s.connected,
      connecting: s.connecting,
      sessionId: s.sessionId,
      streaming: s.streaming,
      activeSkill: s.activeSkill,
      error: s.error,
      quotaError: s.quotaError,
      uninstallSkill: s.uninstallSkill,
      clearQuotaError: s.clearQuotaError,
    })),
  );
  const session = useStore(
    chatSession,
    useShallow((s) => ({
      messages: s.messages,
      hasMore: s.hasMore,
      conversationId: s.conversationId,
      quotedText: s.quotedText,
      pendingAttachments: s.pendingAttachments,
      agentStreaming: s.agentStreaming,
      awaitingQueuedRun: s.awaitingQueuedRun,
      vaultMode: s.vaultMode,
      vaultDialogOpen: s.vaultDialogOpen,
      vaultSetup: s.vaultSetup,
      vaultError: s.vaultError,
      storageFull: s.storageFull,
      clearUndoable: s.clearUndoable,
    })),
  );
  const shell = useStore(
    shellState,
    useShallow((s) => ({ localError: s.localError, showGreeting: s.showGreeting, reconnecting: s.reconnecting })),
  );
  const agents = useStore(
    agentRoutes,
    useShallow((s) => ({
      gatewayConnected: s.gatewayConnected,
      gatewayError: s.gatewayError,
      localAgentReachable: s.localAgentReachable,
      localError: s.localError,
    })),
  );
  const bridges = useStore(
    phoneBridges,
    useShallow((s) => ({ openclawStatus: s.openclawStatus, pelmoStatus: s.pelmoStatus })),
  );
  // The views shown over the chat live in the shell (they outlast this screen at a logout).
  const view = useStore(openViews, (s) => shownView(s.open));
  // A view that closes over the chat gives the keyboard back to it (whatever
  // opened the view, a sidebar button say, still holds the focus).
  const lastView = useRef(view);
  useLayoutEffect(() => {
    if (lastView.current !== null && view === null) focusChat();
    lastView.current = view;
  }, [view]);
  const trial = useStore(trialBanner, useShallow((s) => ({ kind: s.kind })));
  const sidebarButtons = useSidebarButtons();
  const token = usePlatformToken();

  const onServer = route === "server";
  const connected =
    route === "gateway" ? agents.gatewayConnected : route === "localAgent" ? agents.localAgentReachable : server.connected;
  const connecting = onServer ? server.connecting : false;
  // One reply at a time, in any mode: one still coming into another mode's
  // conversation holds the input too, and is stopped from here.
  const streaming = server.streaming || session.agentStreaming;
  const error =
    shell.localError ??
    (route === "gateway" ? agents.gatewayError : route === "localAgent" ? agents.localError : server.error);
  const platformBase = platformBaseOf(settings.serverUrl);

  const suggestion = useCallback((message: string) => {
    shellState.getState().dismissGreeting();
    // On the next turn, once the chat has replaced the today screen.
    setTimeout(() => chatSession.getState().send(message), 0);
  }, []);

  const showToday = view === null && shell.showGreeting && session.messages.length === 0;

  let main;
  if (view !== null && viewRow(view).placement === "overChat") {
    // The shell lays these views over this panel.
    main = null;
  } else if (view !== null) {
    main = <ViewHost name={view} />;
  } else if (showToday) {
    main = (
      <>
        <TodayScreen
          companionDays={auth.createdAt === null ? null : companionDay(auth.createdAt)}
          onSuggestion={suggestion}
          onJustChat={shellState.getState().dismissGreeting}
          serverUrl={settings.serverUrl}
          authToken={token}
        />
        {session.clearUndoable && <ClearedNotice onUndo={chatSession.getState().undoClear} />}
      </>
    );
  } else {
    main = (
      <>
        {session.vaultMode && (
          <div className="vault-banner" role="status">
            <span aria-hidden="true">🔒</span> <strong>秘洞模式</strong> <span>— 消息不会保存到本地</span>
          </div>
        )}
        <ErrorBoundary name="the message list" resetKey={session.messages} fallback={<ViewError />}>
          <MessageList
            // Another conversation is another list: it starts at its end.
            key={session.conversationId}
            messages={session.messages}
            reply={chatSession}
            activeSkill={onServer ? server.activeSkill : null}
            busy={streaming}
            hasMore={session.hasMore}
            platformBase={platformBase}
            onRetry={chatSession.getState().retry}
            onQuoteReply={chatSession.getState().quote}
            onLoadMore={chatSession.getState().loadMore}
            onShowMySkills={showMySkills}
            onOpenTradingAnalysis={openTradingAnalysis}
          />
        </ErrorBoundary>
        {trial.kind && (
          <TrialBanner
            kind={trial.kind}
            onHide={trialBanner.getState().hide}
            onUpgrade={openViews.getState().openMembershipForUpgrade}
          />
        )}
        <QuotaBar
          serverUrl={settings.serverUrl}
          refreshKey={session.messages.length}
          authToken={token}
          isLoggedIn={auth.isLoggedIn}
          setPlan={auth.setPlan}
        />
        {server.quotaError && (
          <QuotaDialog message={server.quotaError.message} onUpgrade={upgradeFromQuota} onClose={server.clearQuotaError} />
        )}
        {session.storageFull && <StorageFullNotice />}
        {session.clearUndoable && <ClearedNotice onUndo={chatSession.getState().undoClear} />}
        <ChatInput
          onSend={chatSession.getState().send}
          onStop={chatSession.getState().stop}
          disabled={!connected}
          disabledReason={offlineReason(route, connected, shell.reconnecting !== null)}
          streaming={streaming}
          quotedText={session.quotedText}
          onClearQuote={chatSession.getState().clearQuote}
          pendingAttachments={session.pendingAttachments}
          onAttachmentsChange={chatSession.getState().setPendingAttachments}
          // An upload that ends after a logout belongs to nobody's next message.
          onAttachmentsAdded={(added) => chatSession.getState().addAttachments(added, auth.isLoggedIn ? auth.userId : "")}
          platformBase={platformBase}
          authToken={token}
        />
      </>
    );
  }

  return (
    <div className="app">
      <Sidebar
        connected={connected}
        connecting={connecting}
        isLoggedIn={auth.isLoggedIn}
        phone={auth.phone}
        createdAt={auth.createdAt}
        onClearChat={newChat}
        buttons={sidebarButtons}
      />
      <div className="main-column">
        <main className="main-panel">
          <ErrorBoundary
            name="the main panel"
            resetKey={view ?? (showToday ? "today" : "chat")}
            fallback={<ViewError onClose={view !== null ? () => openViews.getState().closeView(view) : undefined} />}
          >
            {main}
          </ErrorBoundary>
        </main>
        <StatusBar
          connected={connected}
          connecting={connecting}
          sessionId={onServer ? server.sessionId : null}
          mode={settings.mode}
          error={error}
          bridge={settings.agentBridgeEnabled || settings.bridgeEnabled ? bridges.openclawStatus : null}
          phoneWaiting={(bridges.openclawStatus?.waiting ?? 0) + (bridges.pelmoStatus?.waiting ?? 0)}
          notice={route === "gateway" && session.awaitingQueuedRun ? t("chat.waitingForQueuedRun") : null}
          reconnecting={onServer ? shell.reconnecting : null}
        />
      </div>
      {session.vaultDialogOpen && (
        <VaultPasswordDialog
          setup={session.vaultSetup}
          error={session.vaultError}
          onSubmit={chatSession.getState().submitVault}
          onClose={chatSession.getState().closeVault}
        />
      )}
    </div>
  );
}

/** The sidebar's buttons, from the views' table (it never changes, so every draw calls the same hooks). */
function useSidebarButtons(): SidebarButtonProps[] {
  return SIDEBAR_VIEWS.map(({ name, button }) => ({
    name,
    icon: button.icon,
    label: button.label,
    dot: button.useDot?.() ?? false,
    onOpen: () => openViews.getState().openFromSidebar(name),
  }));
}

function StorageFullNotice() {
  const t = useT();
  return (
    <div className="storage-full-notice" role="alert">
      {t("errors.storageFull")}
    </div>
  );
}
