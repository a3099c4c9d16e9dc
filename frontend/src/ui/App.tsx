import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { call, type HealthAnswer } from '../lib/api';
import { PageJobs } from '../lib/pageJobs';
import { listPolls } from '../lib/polls';
import { readOperations, routesOf } from '../lib/openapi';
import { translator } from '../lib/i18n';
import { DEFAULTS, loadWorkspace, MAX_VIEWS, nextViewId, saveWorkspace, type Settings, type Workspace } from '../lib/settings';
import { LogPanel } from './LogPanel';
import { PollView } from './PollView';
import { RunningJobs } from './RunningJobs';
import { WorkspaceMenu } from './WorkspaceMenu';
import { lazyPanel } from './lazyPanel';
import { useRequestLog } from './useRequestLog';

// panels off the first screen: their code is fetched when they are first shown
const ApiPage = lazyPanel(() => import('./ApiPage').then((m) => m.ApiPage));
const TrafficPanel = lazyPanel(() => import('./TrafficPanel').then((m) => m.TrafficPanel));
const SimulatorScreen = lazyPanel(() => import('./SimulatorScreen').then((m) => m.SimulatorScreen));

type Screen = 'views' | 'api' | 'sim';
const screenOf = (hash: string): Screen => (hash === '#api' ? 'api' : hash === '#sim' ? 'sim' : 'views');

export function App() {
  const [ws, setWs] = useState<Workspace>(() => loadWorkspace());
  const t = useMemo(() => translator(ws.lang), [ws.lang]);
  const log = useRequestLog();
  // one live connection for the page: the views' samples and every job's changes
  const [jobs] = useState(() => new PageJobs(async () => {
    const o = await listPolls({ timeoutMs: 10000 });
    return o.ok ? o.data.polls : null;
  }));
  useEffect(() => () => jobs.close(), [jobs]);
  const [health, setHealth] = useState<{ version?: string; down?: boolean }>({});
  // the API page (#api) and the Simulator (#sim) have their own addresses; the views keep polling behind them
  const [screen, setScreen] = useState<Screen>(() => screenOf(location.hash));
  const apiPage = screen === 'api';
  const away = screen !== 'views';
  useEffect(() => {
    const onHash = () => setScreen(screenOf(location.hash));
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  // features that need a route appear once the server's description lists it
  const [routes, setRoutes] = useState<ReadonlySet<string>>(() => new Set());
  useEffect(() => {
    void call<unknown>('GET', '/openapi.json', undefined, { timeoutMs: 10000 }).then((o) => {
      if (o.ok) setRoutes(routesOf(readOperations(o.data)));
    });
  }, []);

  useEffect(() => saveWorkspace(ws), [ws]);
  useEffect(() => {
    void call<HealthAnswer>('GET', '/api/healthz', undefined, { timeoutMs: 5000, log: log.sink }).then((o) =>
      setHealth(o.ok ? { version: o.data.version } : { down: true }),
    );
  }, [log.sink]);
  useEffect(() => {
    document.documentElement.lang = ws.lang;
    document.title = t('app_title');
  }, [ws.lang, t]);

  const changeView = useCallback((id: number, change: (prev: Settings) => Settings) => {
    setWs((w) => {
      let changed = false;
      const views = w.views.map((v) => {
        if (v.id !== id) return v;
        const next = change(v);
        changed ||= next !== v;
        return next;
      });
      return changed ? { ...w, views } : w;
    });
  }, []);
  const removeView = useCallback((id: number) => setWs((w) => (w.views.length > 1 ? { ...w, views: w.views.filter((v) => v.id !== id) } : w)), []);
  // a new view starts as a copy of the last one's device, reading the same way
  const addView = () =>
    setWs((w) => {
      if (w.views.length >= MAX_VIEWS) return w;
      const from = w.views[w.views.length - 1] ?? DEFAULTS;
      return { ...w, views: [...w.views, { ...from, id: nextViewId(w), name: '', rows: { ...from.rows }, trend: [], job: 0, polling: false }] };
    });

  // "poll this device": the view comes with its job already polling and is shown at once
  const openView = useCallback((view: Settings) => {
    setWs((w) => (w.views.length >= MAX_VIEWS ? w : { ...w, views: [...w.views, view] }));
    location.hash = '';
  }, []);

  return (
    <div class="app">
      <header class="top">
        <h1>Korvane</h1>
        <span class={'badge ' + (health.down ? 'bad' : health.version ? 'good' : '')} id="server-badge">
          {t('server')}: {health.down ? t('server_down') : health.version ?? '…'}
        </span>
        <WorkspaceMenu t={t} workspace={ws} onLoad={setWs} simulator={routes.has('GET /api/sim/devices')} log={log.sink} />
        {routes.has('GET /api/sim/devices') ? (
          <a class="api-link" href={screen === 'sim' ? '#' : '#sim'} id="sim-link" aria-current={screen === 'sim' ? 'page' : undefined}>
            {screen === 'sim' ? t('back_to_views') : t('sim_link')}
          </a>
        ) : null}
        <a class="api-link" href={apiPage ? '#' : '#api'} id="api-link">
          {apiPage ? t('back_to_views') : t('api_description')}
        </a>
        <div class="lang" role="group" aria-label={t('language')}>
          {(['ru', 'en'] as const).map((l) => (
            <button type="button" key={l} class={ws.lang === l ? 'on' : ''} aria-pressed={ws.lang === l} onClick={() => setWs((w) => ({ ...w, lang: l }))}>
              {l.toUpperCase()}
            </button>
          ))}
        </div>
      </header>

      <main class="page">
        {apiPage ? <ApiPage t={t} log={log.sink} /> : null}
        {screen === 'sim' ? (
          <SimulatorScreen t={t} lang={ws.lang} log={log.sink} nextViewId={ws.views.length < MAX_VIEWS ? nextViewId(ws) : 0} onOpenView={openView} />
        ) : null}
        <div class={'views' + (ws.views.length > 1 ? ' several' : '')} hidden={away}>
          {ws.views.map((v, i) => (
            <PollView key={v.id} view={v} index={i} lang={ws.lang} log={log.sink} onChange={changeView} onRemove={ws.views.length > 1 ? removeView : undefined} routes={routes} jobs={jobs} />
          ))}
        </div>
        <div class="views-bar" hidden={away}>
          <button type="button" class="secondary" id="view-add" disabled={ws.views.length >= MAX_VIEWS} onClick={addView}>
            + {t('view_add')}
          </button>
          <p class="muted small hint">
            {t('keyboard_hint')} Esc — {t('stop_poll').toLowerCase()}.
          </p>
        </div>
        <div hidden={away}>
          <RunningJobs t={t} jobs={jobs} log={log.sink} />
        </div>
        {routes.has('GET /api/traffic') ? (
          <div hidden={away}>
            <TrafficPanel t={t} lang={ws.lang} views={ws.views} />
          </div>
        ) : null}
        <LogPanel t={t} entries={log.entries} all={log.all} onClear={log.clear} />
      </main>
    </div>
  );
}
