import { useEffect, useState } from "react";
import { invoke } from "./native/bridge";

type Status = { state: "starting" } | { state: "connected" } | { state: "failed"; error: string };

// Module-level so that StrictMode's second effect run in development logs nothing more.
let loadLogged = false;

export function App() {
  const [status, setStatus] = useState<Status>({ state: "starting" });

  useEffect(() => {
    if (loadLogged) return;
    loadLogged = true;
    invoke<null>("frontend_log", { msg: "page loaded" }).then(
      () => setStatus({ state: "connected" }),
      (error: unknown) => setStatus({ state: "failed", error: String(error) }),
    );
  }, []);

  return (
    <main className="placeholder">
      <h1>ZALTO Desktop</h1>
      <p className={`status status-${status.state}`}>
        {status.state === "starting" && "Starting…"}
        {status.state === "connected" && "Connected to the native side."}
        {status.state === "failed" && `Native side not reachable: ${status.error}`}
      </p>
    </main>
  );
}
