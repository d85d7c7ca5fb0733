// The small card that asks for the master password when an action needs a
// fresh proof; every caller waiting on a proof shares it.
import { useId, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { canConfirmStepUp, stepUpHintKey } from "./rules";
import { BUTTON, FIELD, PRIMARY, messageText } from "./messages";
import type { StepUpControls, StepUpState } from "./stepUp";

export function StepUpPrompt({ prompt, controls }: { prompt: StepUpState; controls: StepUpControls }) {
  const { t } = useTranslation();
  const ids = useId();
  if (!prompt.open) return null;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void controls.confirmStepUp();
  };
  return (
    <div role="dialog" aria-labelledby={`${ids}-title`}
      className="fixed bottom-4 right-4 z-[900] w-[20rem] rounded-xl border bg-[var(--bg-primary,white)] p-4 shadow-xl">
      <form onSubmit={submit} className="flex flex-col gap-2">
        <h3 id={`${ids}-title`} className="font-semibold">{t("passwords.stepUp.title")}</h3>
        <p className="text-sm text-[var(--fg-secondary)]">{t(stepUpHintKey(prompt.kind))}</p>
        <label className="text-sm">
          <span className="sr-only">{t("passwords.stepUp.password")}</span>
          <input type="password" autoFocus autoComplete="current-password" className={FIELD}
            aria-label={t("passwords.stepUp.password")} value={prompt.password}
            onChange={(event) => controls.typeStepUp(event.target.value)} />
        </label>
        {prompt.error && <p className="text-sm text-red-600">{messageText(t, prompt.error)}</p>}
        <div className="flex justify-end gap-2">
          <button type="button" className={BUTTON} onClick={() => controls.cancelStepUp()}>{t("passwords.stepUp.cancel")}</button>
          <button type="submit" className={PRIMARY} disabled={!canConfirmStepUp(prompt.password, prompt.busy)}>
            {t("passwords.stepUp.confirm")}
          </button>
        </div>
      </form>
    </div>
  );
}
