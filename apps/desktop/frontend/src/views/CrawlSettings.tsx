// The crawl settings drawer of the selected project: its name, the crawl
// settings, custom extractors and how many crawls to keep; the headless
// browser that rendering needs, with its download; and deleting the project.
//
// The edit state is taken from the project once, when the drawer opens.
// Nothing is checked here: Save sends the settings record with every stored
// key kept, and the application's answer (the saved project, or its message)
// decides. A failure leaves the edits as they are, so the user can correct
// them and save again.

import { type ReactNode, useEffect, useRef, useState } from "react";
import { commands, errorText, onChromiumProgress } from "../bridge";
import type { ChromiumStatus, Project } from "../types";
import { Overlay } from "./Overlay";
import { NumberField } from "./settings/NumberField";
import {
  configToSave,
  type DownloadProgress,
  type EditState,
  editStateOf,
  type ExtractorRow,
  MAX_EXTRACTORS,
  newExtractor,
  progressText,
  progressWidth,
  scopeOptions,
  speedPresetInForce,
  speedPresets,
  toCount,
  toKeep,
  userAgentPresetInForce,
  userAgentPresets,
} from "./settings/model";

export interface CrawlSettingsProps {
  project: Project;
  running: boolean;
  onClose: () => void;
  onSaved: (project: Project) => void;
  onDeleted: () => void;
}

const EXPR_PLACEHOLDERS: Record<string, string> = {
  css: 'meta[property="og:image"]',
  regex: '"price":s*"([^"]+)"',
};

function Section({ title, className, children }: { title?: string; className?: string; children: ReactNode }) {
  return (
    <section className={className ? `settings-section ${className}` : "settings-section"}>
      {title && <h3>{title}</h3>}
      {children}
    </section>
  );
}

function Field({ caption, children, className }: { caption: string; children: ReactNode; className?: string }) {
  return (
    <label className={className ? `field ${className}` : "field"}>
      <span className="field-caption">{caption}</span>
      {children}
    </label>
  );
}

export function CrawlSettings({ project, running, onClose, onSaved, onDeleted }: CrawlSettingsProps) {
  const [edit, setEdit] = useState<EditState>(() => editStateOf(project));
  const [rowKeys, setRowKeys] = useState<number[]>(() => edit.extractors.map((_, i) => i));
  const nextKey = useRef(edit.extractors.length);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [status, setStatus] = useState<ChromiumStatus | null>(null);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const downloading = useRef(false);

  useEffect(() => {
    let open = true;
    commands.chromiumStatus().then(
      (answer) => {
        if (open) setStatus(answer);
      },
      () => {
        // Unknown status: rendering stays offered, no install box.
      },
    );
    // Download progress while this drawer's download runs. The subscription
    // can only be ended once its promise has resolved, which may be after
    // the drawer has closed.
    const subscription = onChromiumProgress((payload) => {
      if (open && downloading.current) setProgress({ done: payload.done, total: payload.total ?? null });
    });
    return () => {
      open = false;
      subscription.then(
        (stop) => stop(),
        () => {},
      );
    };
  }, []);

  const { config } = edit;
  const setConfig = (patch: Record<string, unknown>) => setEdit((e) => ({ ...e, config: { ...e.config, ...patch } }));
  const setRow = (index: number, patch: Partial<ExtractorRow>) =>
    setEdit((e) => ({ ...e, extractors: e.extractors.map((row, i) => (i === index ? { ...row, ...patch } : row)) }));

  const addRow = () => {
    setEdit((e) => ({ ...e, extractors: [...e.extractors, newExtractor()] }));
    setRowKeys((keys) => [...keys, nextKey.current++]);
  };
  const removeRow = (index: number) => {
    setEdit((e) => ({ ...e, extractors: e.extractors.filter((_, i) => i !== index) }));
    setRowKeys((keys) => keys.filter((_, i) => i !== index));
  };

  const save = async () => {
    setError(null);
    setSaving(true);
    try {
      const saved = await commands.updateProject(project.id, edit.name, configToSave(edit), edit.keep);
      onSaved(saved);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const download = async () => {
    setError(null);
    downloading.current = true;
    setProgress({ done: 0, total: null });
    try {
      await commands.installChromium();
      try {
        setStatus(await commands.chromiumStatus());
      } catch {
        // The status stays as it was.
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      downloading.current = false;
      setProgress(null);
    }
  };

  const remove = async () => {
    try {
      await commands.deleteProject(project.id);
      onDeleted();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const text = (key: string) => (typeof config[key] === "string" ? (config[key] as string) : "");
  const agentPreset = userAgentPresetInForce(config.user_agent);
  const agentHint = userAgentPresets.find((p) => p.id === agentPreset)?.hint;
  const speed = speedPresetInForce(config);
  const useSitemaps = Boolean(config.use_sitemaps ?? true);
  const render = config.render === true;
  const version = status?.version ?? "";

  return (
    <Overlay className="overlay overlay-drawer" onClose={onClose}>
      <aside className="settings" role="dialog" aria-modal="true" aria-label="Crawl settings">
        <div className="settings-head">
          <h2>Crawl settings</h2>
          <button type="button" className="icon-btn" aria-label="Close" title="Close" onClick={onClose}>
            ✕
          </button>
        </div>

        <div className="settings-body">
          <p className="muted small">Changes apply from the next crawl. Each crawl remembers the settings it ran with.</p>

          <Section>
            <Field caption="Project name">
              <input className="input" value={edit.name} onChange={(e) => setEdit((state) => ({ ...state, name: e.target.value }))} />
            </Field>
            <Field caption="Start URL">
              <input
                className="input mono"
                value={text("start_url")}
                onChange={(e) => setConfig({ start_url: e.target.value })}
              />
            </Field>
          </Section>

          <Section title="Scope">
            <div className="options">
              {scopeOptions.map((option) => (
                <label key={option.value} className={config.scope === option.value ? "option active" : "option"}>
                  <input
                    type="radio"
                    name="scope"
                    value={option.value}
                    checked={config.scope === option.value}
                    onChange={() => setConfig({ scope: option.value })}
                  />
                  <span className="option-text">
                    <strong>{option.label}</strong>
                    <span className="muted small">{option.hint}</span>
                  </span>
                </label>
              ))}
            </div>
            <div className="field-row">
              <Field caption="Only include URLs matching">
                <textarea
                  className="input mono"
                  rows={3}
                  placeholder="/blog/"
                  value={edit.include}
                  onChange={(e) => setEdit((state) => ({ ...state, include: e.target.value }))}
                />
              </Field>
              <Field caption="Exclude URLs matching">
                <textarea
                  className="input mono"
                  rows={3}
                  placeholder={"\\?sort=\n/wp-admin/"}
                  value={edit.exclude}
                  onChange={(e) => setEdit((state) => ({ ...state, exclude: e.target.value }))}
                />
              </Field>
            </div>
            <p className="muted small">One regular expression per line, matched against the full URL.</p>
          </Section>

          <Section title="Sitemaps">
            <label className="toggle">
              <input
                type="checkbox"
                checked={useSitemaps}
                onChange={(e) => setConfig({ use_sitemaps: e.target.checked })}
              />
              Read XML sitemaps and crawl their URLs too (finds orphan pages)
            </label>
            {useSitemaps && (
              <Field caption="Extra sitemap URLs (besides those in robots.txt, or /sitemap.xml)">
                <textarea
                  className="input mono"
                  rows={2}
                  placeholder="https://example.com/sitemap-products.xml"
                  value={edit.sitemaps}
                  onChange={(e) => setEdit((state) => ({ ...state, sitemaps: e.target.value }))}
                />
              </Field>
            )}
          </Section>

          <Section title="Limits">
            <div className="field-row">
              <Field caption="Max URLs">
                <NumberField value={config.max_urls} convert={toCount} onValue={(v) => setConfig({ max_urls: v })} />
              </Field>
              <Field caption="Max depth (clicks)">
                <NumberField value={config.max_depth} convert={toCount} onValue={(v) => setConfig({ max_depth: v })} />
              </Field>
              <Field caption="Timeout (seconds)">
                <NumberField
                  value={config.timeout_secs}
                  convert={toCount}
                  onValue={(v) => setConfig({ timeout_secs: v })}
                />
              </Field>
            </div>
          </Section>

          <Section title="Speed">
            <div className="segmented">
              {speedPresets.map((preset) => (
                <button
                  key={preset.id}
                  type="button"
                  className={speed === preset.id ? "active" : undefined}
                  onClick={() => setConfig({ concurrency: preset.concurrency, max_rps: preset.maxRps })}
                >
                  {preset.label}
                </button>
              ))}
              <button type="button" className={speed === "custom" ? "active" : undefined} disabled>
                Custom
              </button>
            </div>
            <p className="muted small">{speedPresets.find((p) => p.id === speed)?.hint ?? "Custom speed."}</p>
            <div className="field-row">
              <Field caption="Parallel requests">
                <NumberField
                  value={config.concurrency}
                  convert={toCount}
                  onValue={(v) => setConfig({ concurrency: v })}
                />
              </Field>
              <Field caption="Requests per second (per host)">
                <NumberField value={config.max_rps} convert={toCount} onValue={(v) => setConfig({ max_rps: v })} />
              </Field>
            </div>
          </Section>

          <Section title="Identity">
            <Field caption="User agent">
              <select
                className="select"
                value={agentPreset}
                onChange={(e) => {
                  const preset = userAgentPresets.find((p) => p.id === e.target.value);
                  if (preset) setConfig({ user_agent: preset.userAgent, robots_agent: preset.robotsAgent });
                }}
              >
                {userAgentPresets.map((preset) => (
                  <option key={preset.id} value={preset.id}>
                    {preset.label}
                  </option>
                ))}
                {agentPreset === "custom" && <option value="custom">Custom</option>}
              </select>
            </Field>
            {agentHint && <p className="muted small">{agentHint}</p>}
            <Field caption="User agent string">
              <input
                className="input mono"
                value={text("user_agent")}
                onChange={(e) => setConfig({ user_agent: e.target.value })}
              />
            </Field>
            <Field caption="robots.txt token">
              <input
                className="input mono"
                value={text("robots_agent")}
                onChange={(e) => setConfig({ robots_agent: e.target.value })}
              />
            </Field>
            <label className="toggle">
              <input
                type="checkbox"
                checked={config.respect_robots === true}
                onChange={(e) => setConfig({ respect_robots: e.target.checked })}
              />
              <span>
                Obey robots.txt
                {config.respect_robots !== true && (
                  <span className="warn-note"> — only ignore robots.txt on sites you're allowed to audit</span>
                )}
              </span>
            </label>
            <label className="toggle">
              <input
                type="checkbox"
                checked={config.check_external === true}
                onChange={(e) => setConfig({ check_external: e.target.checked })}
              />
              Check external links (response only, never followed)
            </label>
          </Section>

          <Section title="JavaScript rendering">
            <label className="toggle">
              <input
                type="checkbox"
                checked={render}
                disabled={status?.supported === false}
                onChange={(e) => setConfig({ render: e.target.checked })}
              />
              <span>
                Render pages with JavaScript, like Google does
                <span className="muted"> — slower; for sites built with React, Vue, Angular and the like</span>
              </span>
            </label>
            {status?.supported === false && <p className="warn-note">Rendering isn't available on this platform.</p>}
            {render && status && !status.installed && (
              <div className="install-box">
                {progress ? (
                  <>
                    <div className="progress">
                      <div className="progress-bar" style={{ width: progressWidth(progress) }} />
                    </div>
                    <span className="small">{progressText(version, progress)}</span>
                  </>
                ) : (
                  <>
                    <span className="small">Rendering needs Chromium {version} (about 90 MB download, once).</span>
                    <button type="button" className="btn" onClick={() => void download()}>
                      Download Chromium
                    </button>
                  </>
                )}
              </div>
            )}
            {render && status?.installed && (
              <p className="muted small">
                Uses Chromium {version}, the same version on every computer, so results are comparable.
              </p>
            )}
          </Section>

          <Section title="Custom extraction">
            <p className="muted small">
              Pull extra data from every page, e.g. prices, authors or Open Graph images. CSS reads text, inner HTML or
              an attribute; regex runs on the raw HTML (capture group 1 if there is one).
            </p>
            {edit.extractors.map((row, index) => (
              <div className="extractor" key={rowKeys[index]}>
                <input
                  className="input"
                  placeholder="Name"
                  aria-label="Name"
                  value={row.name}
                  onChange={(e) => setRow(index, { name: e.target.value })}
                />
                <select
                  className="select"
                  aria-label="Type"
                  value={row.kind}
                  onChange={(e) => setRow(index, { kind: e.target.value })}
                >
                  <option value="css">CSS</option>
                  <option value="regex">Regex</option>
                </select>
                <input
                  className="input mono"
                  aria-label="Expression"
                  placeholder={EXPR_PLACEHOLDERS[row.kind] ?? ""}
                  value={row.expr}
                  onChange={(e) => setRow(index, { expr: e.target.value })}
                />
                {row.kind === "css" && (
                  <input
                    className="input mono extractor-attr"
                    aria-label="Attribute"
                    placeholder="text"
                    title="text, html, or an attribute name such as content or href"
                    value={row.attr ?? ""}
                    onChange={(e) => setRow(index, { attr: e.target.value === "" ? null : e.target.value })}
                  />
                )}
                <button
                  type="button"
                  className="icon-btn"
                  aria-label="Remove"
                  title="Remove"
                  onClick={() => removeRow(index)}
                >
                  ✕
                </button>
              </div>
            ))}
            {edit.extractors.length < MAX_EXTRACTORS && (
              <button type="button" className="btn btn-ghost add-extractor" onClick={addRow}>
                + Add extractor
              </button>
            )}
          </Section>

          <Section title="History">
            <label className="field field-inline">
              <span className="field-caption">Keep the last</span>
              <NumberField value={edit.keep} convert={toKeep} onValue={(v) => setEdit((e) => ({ ...e, keep: v }))} />
              <span className="field-caption">crawls</span>
            </label>
            <p className="muted small">
              The first crawl (Baseline) and pinned crawls are always kept. Older crawls' data is deleted to save disk
              space; their summary and the findings history stay. Stopped crawls are kept for 7 days.
            </p>
          </Section>

          <Section title="Delete project" className="danger-zone">
            <p className="muted small">Removes the project, all its crawls and findings from this computer.</p>
            {confirmDelete ? (
              <div className="row">
                <button type="button" className="btn btn-danger" disabled={running} onClick={() => void remove()}>
                  Yes, delete {project.name}
                </button>
                <button type="button" className="btn btn-ghost" onClick={() => setConfirmDelete(false)}>
                  Cancel
                </button>
              </div>
            ) : (
              <button
                type="button"
                className="btn"
                disabled={running}
                title={running ? "Stop the running crawl first" : undefined}
                onClick={() => setConfirmDelete(true)}
              >
                Delete project…
              </button>
            )}
          </Section>
        </div>

        <div className="settings-foot">
          {error !== null && <div className="form-error">{error}</div>}
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={saving} onClick={() => void save()}>
            {saving ? "Saving…" : "Save"}
          </button>
        </div>
      </aside>
    </Overlay>
  );
}
