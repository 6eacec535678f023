// Injected at the start of every document of the preview window: a toolbar with "Pick Element", a
// highlight that follows the pointer while picking, and a result panel whose "Insert to Chat" sends the
// chosen element's record to the application by navigating to "qrl-bridge://element-selected#<json>"
// (the window refuses that navigation and reads the fragment).
(() => {
  if (window.__qrlPicker) return;

  const BLUE = '#3b82f6';
  const GREY = '#45475a';
  const SKIPPED_VALUES = ['none', 'normal', 'auto', '0px', '0'];
  const STYLE_PROPERTIES = [
    'display', 'position', 'width', 'height', 'padding', 'margin', 'fontSize', 'fontWeight', 'color',
    'backgroundColor', 'borderRadius', 'border', 'gap', 'flexDirection', 'alignItems', 'justifyContent',
    'opacity', 'overflow', 'zIndex'
  ];

  let toolbar = null;
  let button = null;
  let overlay = null;
  let label = null;
  let panel = null;
  let picking = false;
  let record = null;
  let frameRequested = false;
  let lastPointer = null;
  let savedCursor = '';

  function barStyle(el) {
    Object.assign(el.style, {
      position: 'fixed', left: '0', right: '0', bottom: '0', zIndex: '1000001', background: '#1e1e2e',
      borderTop: '1px solid #45475a', color: '#cdd6f4', font: '12px system-ui, -apple-system, sans-serif',
      display: 'flex', alignItems: 'center', gap: '8px', padding: '6px 10px', boxSizing: 'border-box'
    });
  }

  function styleButton(el, blue) {
    Object.assign(el.style, {
      background: blue ? BLUE : GREY, color: blue ? '#ffffff' : '#cdd6f4', border: 'none', borderRadius: '4px',
      padding: '3px 10px', font: 'inherit', cursor: 'pointer'
    });
  }

  function makeButton(id, text, blue, onClick) {
    const b = document.createElement('button');
    b.id = id;
    b.type = 'button';
    b.textContent = text;
    styleButton(b, blue);
    b.addEventListener('click', (e) => {
      e.preventDefault();
      e.stopPropagation();
      onClick();
    });
    return b;
  }

  function isPickerElement(el) {
    if (!el) return true;
    if (el === overlay || el === label) return true;
    return (toolbar && toolbar.contains(el)) || (panel && panel.contains(el));
  }

  function classAttribute(el) {
    const c = el.getAttribute('class');
    return typeof el.className === 'string' && c !== null ? c : null;
  }

  function firstClass(el) {
    const c = classAttribute(el);
    if (!c) return '';
    const parts = c.trim().split(/\s+/).filter(Boolean);
    return parts.length ? parts[0] : '';
  }

  function shortName(el) {
    const tag = el.tagName.toLowerCase();
    if (el.id) return tag + '#' + el.id;
    const first = firstClass(el);
    return first ? tag + '.' + first : tag;
  }

  function domPath(el) {
    const steps = [];
    for (let node = el; node && node !== document.body && node !== document.documentElement; node = node.parentElement) {
      let step = node.tagName.toLowerCase();
      if (node.id) {
        step += '#' + node.id;
      } else {
        const c = classAttribute(node);
        const classes = c ? c.trim().split(/\s+/).filter(Boolean) : [];
        if (classes.length) step += '.' + classes.join('.');
      }
      steps.unshift(step);
    }
    return 'body > ' + steps.join(' > ');
  }

  function styleSummary(el) {
    const computed = window.getComputedStyle(el);
    const out = {};
    for (const name of STYLE_PROPERTIES) {
      const value = computed[name];
      if (value && !SKIPPED_VALUES.includes(value)) out[name] = value;
    }
    return out;
  }

  function buildRecord(el) {
    return {
      url: location.href,
      viewport: { width: window.innerWidth, height: window.innerHeight },
      domPath: domPath(el),
      tagName: el.tagName.toLowerCase(),
      textContent: (el.textContent || '').trim().slice(0, 500),
      attributes: {
        id: el.id ? el.id : null,
        class: classAttribute(el),
        role: el.getAttribute('role'),
        name: el.getAttribute('name'),
        ariaLabel: el.getAttribute('aria-label')
      },
      outerHtmlSnippet: (el.outerHTML || '').slice(0, 2000),
      styleSummary: styleSummary(el)
    };
  }

  function escapeHtml(s) {
    return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  function removeById(id) {
    const old = document.getElementById(id);
    if (old) old.remove();
  }

  function highlight(el) {
    const r = el.getBoundingClientRect();
    Object.assign(overlay.style, { left: r.left + 'px', top: r.top + 'px', width: r.width + 'px', height: r.height + 'px', display: 'block' });
    label.textContent = shortName(el);
    Object.assign(label.style, { left: r.left + 'px', top: Math.max(0, r.top - 22) + 'px', display: 'block' });
  }

  function onMove(e) {
    lastPointer = { x: e.clientX, y: e.clientY };
    if (frameRequested) return;
    frameRequested = true;
    requestAnimationFrame(() => {
      frameRequested = false;
      if (!picking || !lastPointer) return;
      const el = document.elementFromPoint(lastPointer.x, lastPointer.y);
      if (!isPickerElement(el)) highlight(el);
    });
  }

  function onClick(e) {
    const el = e.target instanceof Element ? e.target : null;
    if (isPickerElement(el)) return;
    e.preventDefault();
    e.stopPropagation();
    e.stopImmediatePropagation();
    stopPicking();
    record = buildRecord(el);
    showResult(el);
  }

  function startPicking() {
    removePanel();
    removeById('__qrl_overlay');
    removeById('__qrl_label');
    overlay = document.createElement('div');
    overlay.id = '__qrl_overlay';
    Object.assign(overlay.style, {
      position: 'fixed', border: '2px solid ' + BLUE, background: 'rgba(59, 130, 246, 0.15)', zIndex: '999999',
      pointerEvents: 'none', display: 'none', boxSizing: 'border-box'
    });
    label = document.createElement('div');
    label.id = '__qrl_label';
    Object.assign(label.style, {
      position: 'fixed', background: BLUE, color: '#ffffff', font: '11px monospace', padding: '1px 4px',
      zIndex: '1000000', pointerEvents: 'none', display: 'none'
    });
    document.body.appendChild(overlay);
    document.body.appendChild(label);
    savedCursor = document.body.style.cursor;
    document.body.style.cursor = 'crosshair';
    document.addEventListener('mousemove', onMove, true);
    document.addEventListener('click', onClick, true);
    picking = true;
    button.textContent = 'Cancel';
    styleButton(button, false);
  }

  function stopPicking() {
    if (!picking) return;
    picking = false;
    document.removeEventListener('mousemove', onMove, true);
    document.removeEventListener('click', onClick, true);
    if (overlay) overlay.remove();
    if (label) label.remove();
    overlay = null;
    label = null;
    document.body.style.cursor = savedCursor;
    button.textContent = 'Pick Element';
    styleButton(button, true);
  }

  function removePanel() {
    if (panel) panel.remove();
    panel = null;
    if (toolbar) toolbar.style.display = 'flex';
  }

  function dismiss() {
    removePanel();
    record = null;
  }

  function insert() {
    if (!record) return;
    const encoded = encodeURIComponent(JSON.stringify(record));
    dismiss();
    location.href = 'qrl-bridge://element-selected#' + encoded;
  }

  function showResult(el) {
    removePanel();
    panel = document.createElement('div');
    panel.id = '__qrl_result';
    barStyle(panel);
    const name = document.createElement('span');
    Object.assign(name.style, { fontFamily: 'monospace', color: '#89b4fa' });
    const first = firstClass(el);
    name.textContent = el.tagName.toLowerCase() + (first ? '.' + first : '');
    panel.appendChild(name);
    const text = (el.textContent || '').trim();
    if (text) {
      const quote = document.createElement('span');
      quote.innerHTML = '"' + escapeHtml(text.slice(0, 80)) + '"';
      Object.assign(quote.style, { flex: '1', overflow: 'hidden', whiteSpace: 'nowrap', textOverflow: 'ellipsis' });
      panel.appendChild(quote);
    } else {
      const spacer = document.createElement('span');
      spacer.style.flex = '1';
      panel.appendChild(spacer);
    }
    panel.appendChild(makeButton('__qrl_r_pick', 'Pick Again', false, () => { dismiss(); startPicking(); }));
    panel.appendChild(makeButton('__qrl_r_dismiss', 'Dismiss', false, dismiss));
    panel.appendChild(makeButton('__qrl_r_insert', 'Insert to Chat', true, insert));
    toolbar.style.display = 'none';
    document.body.appendChild(panel);
  }

  function createToolbar() {
    if (document.getElementById('__qrl_toolbar')) return;
    toolbar = document.createElement('div');
    toolbar.id = '__qrl_toolbar';
    barStyle(toolbar);
    const title = document.createElement('span');
    title.textContent = 'Vq Ziva Preview';
    toolbar.appendChild(title);
    button = makeButton('__qrl_btn_pick', 'Pick Element', true, () => (picking ? stopPicking() : startPicking()));
    toolbar.appendChild(button);
    document.body.appendChild(toolbar);
    document.body.style.paddingBottom = toolbar.offsetHeight + 'px';
  }

  if (document.body) createToolbar();
  else document.addEventListener('DOMContentLoaded', createToolbar);

  window.__qrlPicker = {
    activate: () => { if (!picking && toolbar) startPicking(); },
    deactivate: stopPicking
  };
})();
