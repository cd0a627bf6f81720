// The two services the shell shows in a frame in place of the chat: the
// platform's customer service and the maker's trading analysis.

import { customerServiceUrl, tradingAnalysisUrl } from "./frame_urls";
import { PanelHeader } from "../../ui/PanelHeader";
import "./frames.css";

// Enough for a chat page and a trading workspace; without top navigation, so
// that neither can take the window away from the app.
const SANDBOX = "allow-scripts allow-same-origin allow-forms allow-popups allow-downloads";

function FrameHeader({ title, back, onBack }: { title: string; back: string; onBack: () => void }) {
  return (
    <PanelHeader
      className="panel-header service-frame-header"
      titleClassName="service-frame-title"
      title={title}
      trail={
        <button type="button" className="service-frame-back" onClick={onBack}>
          {back}
        </button>
      }
    />
  );
}

export function CustomerServiceFrame({ serverUrl, onClose }: { serverUrl: string; onClose: () => void }) {
  const src = customerServiceUrl(serverUrl);
  return (
    <div className="service-frame">
      <FrameHeader title="泽朵客服" back="返回" onBack={onClose} />
      {src && <iframe className="service-frame-body" title="泽朵客服" src={src} sandbox={SANDBOX} referrerPolicy="no-referrer" />}
    </div>
  );
}

export function TradingAnalysisFrame({
  serverUrl,
  authToken,
  onClose,
}: {
  serverUrl: string;
  authToken: string;
  onClose: () => void;
}) {
  // The login rides in the address, where the service reads it; loading the
  // frame names no referrer.
  const src = tradingAnalysisUrl(serverUrl, authToken);
  return (
    <div className="service-frame">
      <FrameHeader title="ZALTO 交易分析助手" back="返回对话" onBack={onClose} />
      <iframe
        className="service-frame-body"
        title="ZALTO 交易分析助手"
        src={src}
        sandbox={SANDBOX}
        allow="clipboard-write"
        referrerPolicy="no-referrer"
      />
    </div>
  );
}
