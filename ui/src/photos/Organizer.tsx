// The organiser panel: where the copies go, what would be copied, copying
// with its progress, and what was done. Answers that arrive after the panel
// closed are dropped.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, quietly, shell, subscribe } from "../bridge";
import { failureText } from "../wording";

export interface Plan { library: string; copies: number; duplicates: number; undated: number; by_year: [string, number][] }
export interface Done { copied: number; failed: unknown[] }

export type OrganizerState =
  | { step: "planning" }
  | { step: "planned"; plan: Plan }
  | { step: "failed"; why: string }
  | { step: "copying"; plan: Plan; done: number; total: number }
  | { step: "done"; plan: Plan; result: Done };

export function Organizer({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const [target, setTarget] = useState<string>();
  const [state, setState] = useState<OrganizerState>({ step: "planning" });
  const live = useRef(true);
  const stepRef = useRef(state);
  stepRef.current = state;

  const guarded = (change: OrganizerState) => {
    if (live.current) setState(change);
  };
  useEffect(() => {
    live.current = true;
    invoke("photos_library_default").then((folder) => setTarget(String(folder)),
      (failure) => guarded({ step: "failed", why: failureText(failure) }));
    const release = subscribe("photos-organizing", (payload) => {
      const { done, total } = (payload ?? {}) as { done?: number; total?: number };
      const now = stepRef.current;
      if (now.step === "copying" && typeof done === "number" && typeof total === "number") {
        guarded({ ...now, done, total });
      }
    });
    return () => {
      live.current = false;
      release();
    };
  }, []);
  useEffect(() => {
    if (!target) return;
    guarded({ step: "planning" });
    invoke("photos_organize_plan", { library: target }).then((plan) => guarded({ step: "planned", plan: plan as Plan }),
      (failure) => guarded({ step: "failed", why: failureText(failure) }));
  }, [target]);

  const choose = () => {
    shell.open({ directory: true, multiple: false }).then((folder) => {
      if (typeof folder === "string" && folder) setTarget(folder);
    }, () => {});
  };
  const copy = (plan: Plan) => {
    guarded({ step: "copying", plan, done: 0, total: plan.copies });
    invoke("photos_organize", { library: plan.library }).then((result) => guarded({ step: "done", plan, result: result as Done }),
      (failure) => guarded({ step: "failed", why: failureText(failure) }));
  };

  return (
    <section className="flex flex-col gap-2 rounded border p-4" data-organizer={state.step}>
      <div className="flex items-center justify-between">
        <h2 className="font-semibold">{t("photos.organize.title")}</h2>
        {state.step !== "copying" && (
          <button className="text-sm hover:underline" onClick={onClose}>{t("photos.organize.close")}</button>
        )}
      </div>
      <p className="text-sm">{t("photos.organize.rule")}</p>
      {target && (
        <p className="flex flex-wrap items-center gap-2 text-sm">
          {t("photos.organize.into")} <span className="font-mono">{target}</span>
          {(state.step === "planned" || state.step === "failed") && (
            <button className="rounded border px-2 py-0.5" onClick={choose}>{t("photos.organize.choose")}</button>
          )}
        </p>
      )}
      {state.step === "planning" && <p className="text-sm">{t("photos.organize.planning")}</p>}
      {state.step === "planned" && (
        <>
          <p className="text-sm">
            {t("photos.organize.plan", { count: state.plan.copies, duplicates: state.plan.duplicates, undated: state.plan.undated })}
          </p>
          <div className="flex flex-wrap gap-1">
            {state.plan.by_year.map(([year, count]) => (
              <span key={year} className="rounded bg-[var(--bg-hover)] px-2 text-xs">{`${year} · ${count}`}</span>
            ))}
          </div>
          <button className="self-start rounded border px-3 py-1 text-sm disabled:opacity-50"
            disabled={state.plan.copies === 0} onClick={() => copy(state.plan)}>
            {t(state.plan.copies === 0 ? "photos.organize.nothing" : "photos.organize.start")}
          </button>
        </>
      )}
      {state.step === "copying" && (
        <p className="text-sm" role="status">{t("photos.organize.copying", { done: state.done, total: state.total })}</p>
      )}
      {state.step === "done" && (
        <>
          <p className="text-sm">
            {t("photos.organize.done", { count: state.result.copied })}
            {state.result.failed.length > 0 ? ` ${t("photos.organize.failed", { count: state.result.failed.length })}` : ""}
          </p>
          <p className="text-sm">{t("photos.organize.neverRead")}</p>
          <button className="self-start rounded border px-2 py-0.5 text-sm"
            onClick={() => quietly(invoke("show_photo_folder", { folder: state.plan.library }))}>
            {t("photos.places.finder")}
          </button>
        </>
      )}
      {state.step === "failed" && <p className="text-sm text-[var(--danger,red)]">{state.why}</p>}
    </section>
  );
}
