// The shell's frame as the page shows it before its script has run: the
// sidebar's brand and navigation and an empty content column, drawn with the
// live shell's classes (AppRoot, AppSidebar), so that the window's first frame
// already has the shell's layout while the script loads. The build writes its
// markup into the page's #root, and the root's first render replaces it. It is
// inert and hidden from assistive technology: nothing in it answers until the
// interface runs, and the live shell is what they should find.

import { PRODUCT_NAME } from '../../constants/product';

export function ShellFrame() {
  return (
    <div className="app-native-shell" data-shell-frame="" inert aria-hidden="true">
      <aside className="app-sidebar">
        <div className="sidebar-brand">
          <strong className="sidebar-brand-name">{PRODUCT_NAME}</strong>
          {/* The version line's place, kept so that nothing below moves when the version shows. */}
          <span className="sidebar-brand-version">{'\u00a0'}</span>
        </div>
        <nav className="sidebar-section">
          <button type="button" className="sidebar-nav-item current" tabIndex={-1}>
            Device Manager
          </button>
        </nav>
        <footer className="sidebar-footer">
          <nav className="sidebar-section">
            <h2 className="sidebar-section-title">Documentation</h2>
            <button type="button" className="sidebar-nav-item" tabIndex={-1}>
              Device Guides
            </button>
          </nav>
        </footer>
      </aside>
      <main className="app-content" />
    </div>
  );
}
