#include "shell/gtk/css3d_watch.h"

#include <string>
#include <utility>

namespace nimbra::shell::gtk {

// Runs in its own world in each frame of the web app; reports once, then stops watching.
//
// What counts: an element drawn in a 3D space, which straight painting flattens: its own
// transform holds a perspective, or a 3D transform under a parent that gives one (perspective,
// preserve-3d). A 3D transform without either (translate3d used to hint a layer, a rotateY
// with no perspective) is drawn the same flat either way, so a page of those stays painted
// straight.
//
// When it looks: every element once the document is parsed and loaded, and again (at most
// once a second) when style sheets come or load; the elements whose style or class changed,
// with their children, and added elements, gathered and looked at together at most five times
// a second, so that a script moving an element every frame costs one attribute record per
// frame; and the keyframes of each CSS animation and transition as it starts (its first frame
// may still be flat).
const char* const kCss3dScript = R"JS((() => {
  if (location.protocol === 'nimbra:') return;
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.nimbraCss3d;
  if (!handler) return;
  const CHECK_MS = 200, FULL_CHECK_MS = 1000, MAX_SUBTREE = 400;
  const threeD = /(matrix3d|rotate3d|rotate[XY]|translate3d|translateZ|scale3d|scaleZ|perspective)\(/;
  const style = (element) => getComputedStyle(element);
  const gives3dSpace = (element) => {
    if (!(element instanceof Element)) return false;
    const s = style(element);
    return s.perspective !== 'none' || s.transformStyle === 'preserve-3d';
  };
  // matrix3d(...) with a perspective part: its fourth, eighth or twelfth value.
  const hasPerspective = (transform) => {
    if (!transform.startsWith('matrix3d(')) return false;
    const v = transform.slice(9, -1).split(',').map(Number);
    return v.length === 16 && (v[3] !== 0 || v[7] !== 0 || v[11] !== 0);
  };
  const transformed3d = (s) =>
      s.transform.startsWith('matrix3d(') ||
      (s.rotate !== undefined && s.rotate !== 'none' && s.rotate.includes(' ')) ||
      (s.translate !== undefined && s.translate.trim().split(/\s+/).length === 3) ||
      (s.scale !== undefined && s.scale.trim().split(/\s+/).length === 3);
  const drawn3d = (element) => {
    if (!(element instanceof Element)) return false;
    const s = style(element);
    if (s.transform === 'none' && s.rotate === 'none' && s.translate === 'none' &&
        s.scale === 'none') {
      return false;
    }
    if (hasPerspective(s.transform)) return true;
    return transformed3d(s) && gives3dSpace(element.parentElement);
  };
  const keyframes3d = (element) => {
    if (!element.getAnimations) return false;
    for (const animation of element.getAnimations()) {
      const effect = animation.effect;
      if (!effect || !effect.getKeyframes) continue;
      for (const frame of effect.getKeyframes()) {
        const value = String(frame.transform || '') + ' ' + String(frame.rotate || '') + ' ' +
                      String(frame.translate || '') + ' ' + String(frame.scale || '');
        if (/perspective\(/.test(value)) return true;
        if ((threeD.test(value) || String(frame.rotate || '').trim().includes(' ')) &&
            gives3dSpace(element.parentElement)) {
          return true;
        }
        if (frame.perspective !== undefined || frame.transformStyle === 'preserve-3d') {
          return true;
        }
      }
    }
    return false;
  };

  let reported = false, observer = null, timer = 0, lastFull = -Infinity, fullTimer = 0;
  const pending = new Set();
  const report = () => {
    if (reported) return;
    reported = true;
    if (observer) observer.disconnect();
    clearTimeout(timer);
    clearTimeout(fullTimer);
    for (const [type, listener] of listeners) document.removeEventListener(type, listener, true);
    handler.postMessage('css-3d');
  };
  const checkAll = () => {
    fullTimer = 0;
    if (reported || !document.documentElement) return;
    lastFull = performance.now();
    for (const element of document.documentElement.querySelectorAll('*')) {
      if (drawn3d(element)) return report();
    }
  };
  const checkAllSoon = () => {
    if (reported || fullTimer) return;
    fullTimer = setTimeout(checkAll, Math.max(0, lastFull + FULL_CHECK_MS - performance.now()));
  };
  const checkPending = () => {
    timer = 0;
    const elements = [...pending];
    pending.clear();
    for (const element of elements) {
      if (!element.isConnected) continue;
      if (drawn3d(element)) return report();
      // A class or style on a parent may give its children a 3D space, or take their flatness.
      const below = element.getElementsByTagName('*');
      if (below.length > MAX_SUBTREE) return checkAllSoon();
      for (const child of below) if (drawn3d(child)) return report();
    }
  };
  const look = (element) => {
    pending.add(element);
    if (!timer) timer = setTimeout(checkPending, CHECK_MS);
  };
  const sheet = (node) => node.nodeName === 'STYLE' ||
      (node.nodeName === 'LINK' && /stylesheet/i.test(node.rel || ''));
  const onChanges = (records) => {
    for (const record of records) {
      if (record.type === 'attributes') {
        look(record.target);
      } else if (record.type === 'childList') {
        if (sheet(record.target)) checkAllSoon();
        for (const node of record.addedNodes) {
          if (node.nodeType !== 1) continue;
          if (sheet(node)) checkAllSoon();
          else look(node);
        }
      } else if (record.type === 'characterData') {
        if (record.target.parentNode && sheet(record.target.parentNode)) checkAllSoon();
      }
    }
  };
  const onAnimation = (event) => {
    if (event.target instanceof Element && (drawn3d(event.target) || keyframes3d(event.target))) {
      report();
    }
  };
  const onSheetLoaded = (event) => { if (sheet(event.target)) checkAllSoon(); };
  const listeners = [['animationstart', onAnimation], ['transitionrun', onAnimation],
                     ['load', onSheetLoaded], ['DOMContentLoaded', checkAllSoon]];
  for (const [type, listener] of listeners) document.addEventListener(type, listener, true);
  window.addEventListener('load', checkAllSoon, {once: true});
  const start = () => {
    if (reported) return;
    observer = new MutationObserver(onChanges);
    observer.observe(document.documentElement, {subtree: true, childList: true,
        attributes: true, attributeFilter: ['style', 'class'], characterData: true});
  };
  if (document.documentElement) start();
  else document.addEventListener('readystatechange', start, {once: true});
})();)JS";

namespace {

struct Css3dWatch {
  std::function<void()> found;
};

void on_css3d_reported(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // The world is ours, but whatever runs in a page is not to be trusted: only the exact word.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  const std::string_view expected(kCss3dMessage);
  const bool well_formed = text != nullptr && std::string_view(text, size) == expected;
  g_bytes_unref(bytes);
  if (well_formed) static_cast<Css3dWatch*>(data)->found();
}

void free_watch(gpointer data, GClosure*) {
  delete static_cast<Css3dWatch*>(data);
}

}  // namespace

void watch_for_css3d(WebKitWebView* web_view, std::function<void()> found) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(web_view);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(manager, kCss3dHandler,
                                                                            kCss3dWorld)) {
    return;
  }
  g_signal_connect_data(manager, (std::string("script-message-received::") + kCss3dHandler).c_str(),
                        G_CALLBACK(on_css3d_reported), new Css3dWatch{std::move(found)}, free_watch,
                        GConnectFlags{});
  // The console page is no page of the web app's: the script stays out of it.
  const gchar* const not_on[] = {"nimbra://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kCss3dScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kCss3dWorld, nullptr, not_on);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace nimbra::shell::gtk
