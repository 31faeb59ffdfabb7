// The application frame: sidebar, toolbar, tabs, workspace and status bar,
// and the state the whole page shares (projects, the selected project and
// its crawls, the selected crawl, tab and URL, the live crawls, the last
// error, the storage figure, the update state). Views are mounted from here
// with the values they need; they reach the application themselves.
//
// - The crawl events are subscribed once, while the frame is mounted and
//   before anything is loaded, so no `crawl-finished` falls between two
//   subscriptions; handlers read the selection through references.
// - A loader shows only the answer (or failure) of its latest request, and
//   only while the selection it was for still holds. Choosing another project
//   empties the crawls and the selected crawl at once.
// - Live entries follow liveEntries.ts: answers and events may come in any
//   order, and an entry is filed under the project its action was for.
//   Progress is drawn on the live beat (LIVE_BEAT_MS), not per event.

import { type ReactNode, useCallback, useEffect, useMemo, useRef, useState } from "react";
import logoUrl from "./assets/logo.png";
import { commands, errorText, isViewable, onCrawlFinished, onCrawlProgress } from "./bridge";
import { originOf } from "./format";
import { NewProjectForm } from "./frame/NewProjectForm";
import { Sidebar } from "./frame/Sidebar";
import { StatusBar } from "./frame/StatusBar";
import { type Tab, Tabs } from "./frame/Tabs";
import { Toolbar } from "./frame/Toolbar";
import { PlayIcon } from "./icons";
import { drawsAtOnce, emptyLive, LIVE_BEAT_MS, type LiveAction, liveReducer, type LiveState } from "./liveEntries";
import type { Crawl, CrawlFinishedEvent, CrawlProgressEvent, Project, StorageUsage } from "./types";
import { UpdateChip } from "./update/UpdateChip";
import { useUpdater } from "./update/useUpdater";
import { CompareView } from "./views/CompareView";
import { CrawlSettings } from "./views/CrawlSettings";
import { ExportDialog } from "./views/ExportDialog";
import { FindingsView } from "./views/FindingsView";
import { LiveView } from "./views/LiveView";
import { OverviewView } from "./views/OverviewView";
import { ResourceDetail } from "./views/ResourceDetail";
import { SqlConsole } from "./views/SqlConsole";
import { UrlsGrid } from "./views/UrlsGrid";

/** The `max_urls` of a project's settings, or null. */
function urlLimitOf(project: Project | undefined): number | null {
  if (!project) return null;
  try {
    const limit = (JSON.parse(project.config_json) as { max_urls?: unknown }).max_urls;
    return typeof limit === "number" ? limit : null;
  } catch {
    return null;
  }
}

/**
 * Live entries whose latest value is readable at once, not only after a
 * render, and the beat they are drawn on (LIVE_BEAT_MS): progress waits for
 * the next beat, everything else is drawn at once. The beat runs only while
 * a crawl is live; each one draws the entries anew and counts up.
 */
function useLive(): [LiveState, (action: LiveAction) => void, { readonly current: LiveState }, number] {
  const ref = useRef<LiveState>(emptyLive);
  const [shown, setShown] = useState({ state: emptyLive, beat: 0 });
  const dispatch = useCallback((action: LiveAction) => {
    const before = ref.current;
    const next = liveReducer(before, action);
    if (next === before) return;
    ref.current = next;
    if (drawsAtOnce(before, action)) setShown((s) => ({ state: ref.current, beat: s.beat }));
  }, []);
  // Entries come and go only through actions drawn at once, so the shown
  // state knows whether any crawl is live.
  const anyLive = shown.state.entries.size > 0;
  useEffect(() => {
    if (!anyLive) return;
    const timer = setInterval(() => setShown((s) => ({ state: ref.current, beat: s.beat + 1 })), LIVE_BEAT_MS);
    return () => clearInterval(timer);
  }, [anyLive]);
  return [shown.state, dispatch, ref, shown.beat];
}

export function App() {
  const [projects, setProjects] = useState<Project[]>([]);
  const [projectId, setProjectId] = useState<number | null>(null);
  const [crawls, setCrawls] = useState<Crawl[]>([]);
  const [crawlId, setCrawlId] = useState<number | null>(null);
  const [live, dispatchLive, liveRef, beat] = useLive();
  const [tab, setTab] = useState<Tab>("overview");
  const [selectedUrl, setSelectedUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [exportOpen, setExportOpen] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [storage, setStorage] = useState<StorageUsage | null>(null);
  const updater = useUpdater();

  const projectRef = useRef<number | null>(null);
  const projectsRequest = useRef(0);
  const crawlsRequest = useRef(0);

  const fail = useCallback((e: unknown) => setError(errorText(e)), []);

  const loadCrawls = useCallback(
    async (id: number) => {
      const request = ++crawlsRequest.current;
      const fresh = () => request === crawlsRequest.current && projectRef.current === id;
      try {
        const list = await commands.listCrawls(id);
        if (!fresh()) return;
        setCrawls(list);
        setCrawlId(list.find(isViewable)?.id ?? null);
        dispatchLive({ type: "listed", projectId: id, crawls: list });
      } catch (e) {
        if (fresh()) fail(e);
      }
    },
    [dispatchLive, fail],
  );

  const selectProject = useCallback(
    (id: number | null) => {
      if (projectRef.current === id) return;
      projectRef.current = id;
      setProjectId(id);
      setCrawls([]);
      setCrawlId(null);
      setSelectedUrl(null);
      if (id === null) crawlsRequest.current++;
      else void loadCrawls(id);
    },
    [loadCrawls],
  );

  /** Loads the projects; then selects `select`, or keeps the selection, or takes the first. */
  const loadProjects = useCallback(
    async (select?: number) => {
      const request = ++projectsRequest.current;
      try {
        const list = await commands.listProjects();
        if (request !== projectsRequest.current) return;
        setProjects(list);
        if (select !== undefined) selectProject(select);
        else if (projectRef.current === null) selectProject(list[0]?.id ?? null);
      } catch (e) {
        if (request === projectsRequest.current) fail(e);
      }
    },
    [selectProject, fail],
  );

  const loadStorage = useCallback(async () => {
    try {
      setStorage(await commands.storageUsage());
    } catch {
      // The figure keeps its value.
    }
  }, []);

  // Events first, then the first load: nothing sent in between is missed.
  useEffect(() => {
    let ended = false;
    const progress = (event: CrawlProgressEvent) => dispatchLive({ type: "progress", event });
    const finished = (event: CrawlFinishedEvent) => {
      dispatchLive({ type: "finished", event });
      // A resume that could not go on leaves the crawl paused and says why.
      if (event.error) setError(event.error);
      if (event.project_id === projectRef.current) {
        void loadCrawls(event.project_id);
        setTab((t) => (t === "live" ? "overview" : t));
      }
      void loadStorage();
    };
    const subscriptions = [onCrawlProgress(progress), onCrawlFinished(finished)];
    Promise.all(subscriptions).then(
      () => {
        if (ended) return;
        void loadProjects();
        void loadStorage();
      },
      (e) => {
        if (ended) return;
        fail(e);
        void loadProjects();
        void loadStorage();
      },
    );
    // Each subscription ends on its own, also when the other one failed or
    // when it resolves only after the frame has gone.
    return () => {
      ended = true;
      for (const subscription of subscriptions) {
        subscription.then(
          (stop) => stop(),
          () => {},
        );
      }
    };
  }, [dispatchLive, loadCrawls, loadProjects, loadStorage, fail]);

  const project = projects.find((p) => p.id === projectId);
  const liveEntry = projectId === null ? undefined : live.entries.get(projectId);
  const selectedCrawl = crawls.find((c) => c.id === crawlId);
  const viewable = useMemo(() => crawls.filter(isViewable), [crawls]);
  const baseline = viewable[viewable.length - 1];
  const paused = crawls.find((c) => c.outcome === "paused");
  const urlLimit = useMemo(() => urlLimitOf(project), [project]);
  const origin = useMemo(() => (project ? originOf(project.start_url) : undefined), [project]);
  const anyLive = live.entries.size > 0;
  const currentTab: Tab = tab === "live" && !liveEntry ? "overview" : tab;

  useEffect(() => {
    if (tab === "live" && !liveEntry) setTab("overview");
  }, [tab, liveEntry]);

  // Actions.

  const startCrawl = async () => {
    const id = projectRef.current;
    if (id === null) return;
    try {
      const newCrawl = await commands.startCrawl(id);
      dispatchLive({ type: "started", projectId: id, crawlId: newCrawl });
      if (projectRef.current === id && liveRef.current.entries.get(id)?.crawlId === newCrawl) setTab("live");
    } catch (e) {
      fail(e);
    }
  };

  const resume = async (crawl: Crawl, finish: boolean) => {
    const id = crawl.project_id;
    dispatchLive({ type: "resuming", crawlId: crawl.id });
    try {
      await commands.resumeCrawl(crawl.id, finish);
      dispatchLive({ type: "started", projectId: id, crawlId: crawl.id });
      if (liveRef.current.finished.has(crawl.id) || projectRef.current !== id) return;
      setCrawls((list) => list.map((c) => (c.id === crawl.id ? { ...c, outcome: "running" } : c)));
      setTab("live");
    } catch (e) {
      fail(e);
    }
  };

  const control = async (stop: boolean) => {
    if (!liveEntry) return;
    try {
      if (stop) await commands.stopCrawl(liveEntry.crawlId);
      else await commands.pauseCrawl(liveEntry.crawlId);
    } catch (e) {
      fail(e);
    }
  };

  const togglePin = async () => {
    if (!selectedCrawl) return;
    try {
      await commands.setCrawlPinned(selectedCrawl.project_id, selectedCrawl.id, !selectedCrawl.pinned);
      await loadCrawls(selectedCrawl.project_id);
      await loadStorage();
    } catch (e) {
      fail(e);
    }
  };

  const createProject = async (startUrl: string) => {
    try {
      const created = await commands.createProject(startUrl);
      await loadProjects(created.id);
      setFormOpen(false);
    } catch (e) {
      fail(e);
    }
  };

  const onSaved = async (saved: Project) => {
    setProjects((list) => list.map((p) => (p.id === saved.id ? saved : p)));
    setSettingsOpen(false);
    await loadCrawls(saved.id);
    await loadStorage();
  };

  const onDeleted = async () => {
    setSettingsOpen(false);
    selectProject(null);
    await loadProjects();
    await loadStorage();
  };

  const newProject = (primary: boolean) =>
    formOpen ? (
      <NewProjectForm onSubmit={createProject} onCancel={() => setFormOpen(false)} />
    ) : (
      <button
        type="button"
        className={primary ? "btn btn-primary" : "btn btn-ghost new-project"}
        onClick={() => setFormOpen(true)}
      >
        + New project
      </button>
    );

  // The view area, in order of precedence.

  let view: ReactNode;
  if (liveEntry && (currentTab === "live" || !selectedCrawl)) {
    view = (
      <LiveView progress={liveEntry.progress} rows={liveEntry.rows} maxUrls={urlLimit} origin={origin} beat={beat} />
    );
  } else if (selectedCrawl && project) {
    const selectUrl = (url: string) => setSelectedUrl(url);
    switch (currentTab) {
      case "overview":
        view = (
          <OverviewView
            crawl={selectedCrawl}
            isBaseline={selectedCrawl === baseline}
            onOpenFindings={() => setTab("findings")}
          />
        );
        break;
      case "findings":
        view = (
          <FindingsView
            projectId={project.id}
            origin={origin}
            latestCrawlId={viewable[0]?.id ?? null}
            selectedUrl={selectedUrl}
            onSelectUrl={selectUrl}
          />
        );
        break;
      case "sql":
        view = <SqlConsole crawlId={selectedCrawl.id} />;
        break;
      case "compare":
        view = <CompareView crawls={viewable} targetId={selectedCrawl.id} origin={origin} />;
        break;
      case "urls":
        view = <UrlsGrid crawlId={selectedCrawl.id} selectedUrl={selectedUrl} onSelectUrl={selectUrl} />;
        break;
    }
  } else if (project) {
    view = (
      <div className="empty">
        {paused ? (
          <div>This crawl is paused. Resume it, or finish it to see results so far.</div>
        ) : (
          <>
            <div>Run a crawl to see results.</div>
            <div className="muted small">Starts at {project.start_url}</div>
            <button type="button" className="btn btn-primary" onClick={startCrawl}>
              <PlayIcon size={12} />
              {crawls.length === 0 ? "Start the first crawl" : "Start a crawl"}
            </button>
          </>
        )}
      </div>
    );
  }

  // The live dots, the bar's shimmer and the spinner move a step a beat (styles.css).
  return (
    <div className="app" data-beat={anyLive ? beat % 4 : undefined}>
      <Sidebar
        projects={projects}
        selectedId={projectId}
        liveProjects={live.entries}
        onSelect={selectProject}
        newProject={newProject(false)}
        updateChip={
          <UpdateChip
            state={updater.state}
            anyLive={anyLive}
            onInstall={updater.install}
            onDismiss={updater.dismissError}
          />
        }
        storage={storage}
      />
      <main className="main">
        {project ? (
          <>
            <Toolbar
              project={project}
              viewable={viewable}
              selectedCrawl={selectedCrawl}
              live={liveEntry !== undefined}
              paused={paused}
              onSelectCrawl={(id) => {
                setCrawlId(id);
                setSelectedUrl(null);
              }}
              onTogglePin={togglePin}
              onExport={() => setExportOpen(true)}
              onSettings={() => setSettingsOpen(true)}
              onStart={startCrawl}
              onPause={() => control(false)}
              onStop={() => control(true)}
              onResume={resume}
            />
            <Tabs current={currentTab} live={liveEntry !== undefined} onSelect={setTab} />
            <div className="workspace">
              <div className="view">{view}</div>
              {selectedCrawl && selectedUrl !== null && (
                <ResourceDetail
                  crawlId={selectedCrawl.id}
                  url={selectedUrl}
                  onClose={() => setSelectedUrl(null)}
                  onSelectUrl={setSelectedUrl}
                />
              )}
            </div>
          </>
        ) : (
          <div className="empty welcome">
            <img className="welcome-logo" src={logoUrl} alt="Marrowlark" />
            <div>Create a project to start crawling a website.</div>
            {newProject(true)}
          </div>
        )}
        <StatusBar
          live={liveEntry}
          crawl={selectedCrawl}
          error={error}
          onDismissError={() => setError(null)}
        />
      </main>
      {project && exportOpen && (
        <ExportDialog project={project} crawl={selectedCrawl ?? null} onClose={() => setExportOpen(false)} />
      )}
      {project && settingsOpen && (
        <CrawlSettings
          key={project.id}
          project={project}
          running={liveEntry !== undefined}
          onClose={() => setSettingsOpen(false)}
          onSaved={(saved) => void onSaved(saved)}
          onDeleted={() => void onDeleted()}
        />
      )}
    </div>
  );
}
