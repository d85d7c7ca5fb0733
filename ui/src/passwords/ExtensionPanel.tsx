// How to add the browser extension, in the Vault tab and as the gate's last
// step. Any failure of its commands replaces the whole panel by the failure's
// text until the panel is shown again.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge";
import { BUTTON } from "./messages";
import { COPIED_MARK_MS, PAGE_SEPARATOR, extensionPagesLine, vaultErrorText, type ExtensionSetup } from "./rules";
import { extensionClient, type ExtensionClient } from "./vaultClient";

export function ExtensionPanel({ client: given, copyText }: {
  client?: ExtensionClient;
  // The folder's path is no secret: copied without clearing.
  copyText: (text: string) => Promise<void>;
}) {
  const { t } = useTranslation();
  const [client] = useState(() => given ?? extensionClient(invoke));
  const [setup, setSetup] = useState<ExtensionSetup | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const fail = (failure: unknown) => setError(vaultErrorText(failure));
  useEffect(() => {
    let current = true;
    client.setup().then((answer) => current && setSetup(answer), (failure) => current && fail(failure));
    return () => {
      current = false;
    };
  }, [client]);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MARK_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  if (error !== null) return <p role="alert" className="text-sm text-red-700">{error}</p>;
  if (!setup) return null;
  if (!setup.ready) return <p className="text-sm">{t("passwords.browser.notReady")}</p>;
  const line = extensionPagesLine(setup);
  return (
    <div className="flex flex-col gap-2 text-sm">
      <ol className="flex list-decimal flex-col gap-2 pl-5">
        <li>
          {t("passwords.browser.step1")}
          <div className="mt-1 flex flex-wrap gap-2">
            {setup.browsers.map((browser) => (
              <button key={browser.name} className={BUTTON} onClick={() => client.openBrowser(browser.name).catch(fail)}>
                <span aria-hidden className="mr-1">↗</span>{t("passwords.browser.openIn", { browser: browser.name })}
              </button>
            ))}
          </div>
          <p className="mt-1 text-xs">
            {t(line.key)}{" "}
            {line.pages.map((page, index) => (
              <span key={page}>{index > 0 && PAGE_SEPARATOR}<code>{page}</code></span>
            ))}
          </p>
        </li>
        <li>{t("passwords.browser.step2")}</li>
        <li>
          {t("passwords.browser.step3")}
          <code className="mt-1 block break-all">{setup.folder}</code>
          <div className="mt-1 flex gap-2">
            <button className={BUTTON} onClick={() => copyText(setup.folder).then(() => setCopied(true), fail)}>
              {copied && <span aria-hidden className="mr-1">✓</span>}{t("passwords.browser.copyPath")}
            </button>
            <button className={BUTTON} onClick={() => client.revealFolder().catch(fail)}>
              <span aria-hidden className="mr-1">📁</span>{t("passwords.browser.showFolder")}
            </button>
          </div>
          <p className="mt-1 text-xs text-[var(--fg-secondary)]">{t("passwords.browser.pasteHint")}</p>
        </li>
        <li>{t("passwords.browser.step4", { id: setup.extension_id })}</li>
      </ol>
      <p className="text-xs text-[var(--fg-secondary)]">{t("passwords.browser.why")}</p>
    </div>
  );
}
