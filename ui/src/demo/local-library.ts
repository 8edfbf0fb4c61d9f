// A folder of MP3 files picked on this computer, standing in for the demo
// device's SD card. Files are kept by path ("/" + their path inside the picked
// folder); in-memory addresses are made on demand and released when the
// library is reloaded or cleared.

/** A picked file: a page File, with the path inside the picked folder when a folder was picked. */
export interface PickedFile {
  readonly name: string;
  readonly size: number;
  readonly webkitRelativePath?: string;
}

export interface ObjectUrls {
  create: (file: PickedFile) => string;
  revoke: (url: string) => void;
}

export interface LocalLibraryState {
  /** The picked folder's name, or null without a library. */
  folder: string | null;
  trackCount: number;
}

export interface FolderEntry {
  name: string;
  size: number | null;
  type: 'directory' | 'file';
}

export interface LocalLibrary {
  loadLocalLibrary(files: readonly PickedFile[]): void;
  clearLocalLibrary(): void;
  hasLocalLibrary(): boolean;
  listLocalFolder(path: string): FolderEntry[];
  localFileUrl(path: string): string | null;
}

function parentOf(path: string): string {
  const i = path.lastIndexOf('/');
  return i <= 0 ? '/' : path.slice(0, i);
}

const lastPart = (path: string) => path.slice(path.lastIndexOf('/') + 1);

export function createLocalLibrary(urls: ObjectUrls, publish: (state: LocalLibraryState) => void): LocalLibrary {
  const files = new Map<string, PickedFile>();
  let folders = new Set<string>(['/']);
  const cachedUrls = new Map<string, string>();

  const empty = () => {
    for (const url of cachedUrls.values()) urls.revoke(url);
    cachedUrls.clear();
    files.clear();
    folders = new Set(['/']);
  };

  return {
    loadLocalLibrary(picked) {
      empty();
      const first = picked[0];
      if (!first) {
        publish({ folder: null, trackCount: 0 });
        return;
      }
      const folder = (first.webkitRelativePath ? first.webkitRelativePath.split('/')[0] : first.name) || 'Library';
      for (const file of picked) {
        let parts = (file.webkitRelativePath || file.name).split('/').filter((p) => p !== '');
        if (parts.length > 1) parts = parts.slice(1);
        const last = parts[parts.length - 1];
        if (!last || !last.toLowerCase().endsWith('.mp3') || parts.some((p) => p.startsWith('.'))) continue;
        files.set(`/${parts.join('/')}`, file);
        for (let i = 1; i < parts.length; i++) folders.add(`/${parts.slice(0, i).join('/')}`);
      }
      publish({ folder, trackCount: files.size });
    },

    clearLocalLibrary() {
      empty();
      publish({ folder: null, trackCount: 0 });
    },

    hasLocalLibrary: () => files.size > 0,

    listLocalFolder(path) {
      const folder = path === '/' ? '/' : path.replace(/\/+$/, '') || '/';
      const entries: FolderEntry[] = [];
      for (const f of folders) {
        if (f !== '/' && parentOf(f) === folder) entries.push({ name: lastPart(f), size: null, type: 'directory' });
      }
      for (const [p, file] of files) {
        if (parentOf(p) === folder) entries.push({ name: lastPart(p), size: file.size, type: 'file' });
      }
      return entries;
    },

    localFileUrl(path) {
      const key = path.startsWith('/') ? path : `/${path}`;
      const cached = cachedUrls.get(key);
      if (cached) return cached;
      const file = files.get(key);
      if (!file) return null;
      const url = urls.create(file);
      cachedUrls.set(key, url);
      return url;
    },
  };
}
