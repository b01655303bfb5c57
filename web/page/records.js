// The records of the page's updates, one JSON line each as updater-cli --log
// writes them (the core makes them), kept in the browser's IndexedDB so that
// a reload or a crash loses none. Each call says why it failed instead of
// throwing: the core decides what a failure means.

const DB_NAME = 'updater-records';
const STORE = 'records';
// Room kept free for a record (a few KiB at most) with a margin.
const ROOM_BYTES = 256 * 1024;

let opening = null;

function database() {
  opening ??= new Promise((resolve, reject) => {
    const req = indexedDB.open(DB_NAME, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE, { autoIncrement: true });
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
    req.onblocked = () => reject(new Error('another tab holds an older version of the records'));
  }).catch((e) => {
    opening = null;
    throw e;
  });
  return opening;
}

function why(e) {
  if (e?.name === 'QuotaExceededError')
    return 'the browser\'s storage for this site is full';
  return `the browser refused its storage: ${e?.message || e}`;
}

async function inStore(mode, work) {
  const db = await database();
  const tx = db.transaction(STORE, mode);
  const result = work(tx.objectStore(STORE));
  await new Promise((resolve, reject) => {
    tx.oncomplete = resolve;
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error || new Error('the write was aborted'));
  });
  return result;
}

// '' when a record can be kept now, else why not.
export async function recordRoom() {
  try {
    await database();
    const estimate = await navigator.storage?.estimate?.();
    if (estimate && estimate.quota - estimate.usage < ROOM_BYTES)
      return 'the browser\'s storage for this site is full';
    return '';
  } catch (e) {
    return why(e);
  }
}

// Keeps one record line; '' when it was written, else why not.
export async function keepRecord(line) {
  try {
    await inStore('readwrite', (store) => store.add(line.replace(/\n$/, '')));
    return '';
  } catch (e) {
    return why(e);
  }
}

// Every record line, oldest first.
export async function allRecords() {
  const req = await inStore('readonly', (store) => store.getAll());
  return req.result;
}

export async function countRecords() {
  const req = await inStore('readonly', (store) => store.count());
  return req.result;
}

// The keys of every record, oldest first: what a question about them names.
export async function recordKeys() {
  const req = await inStore('readonly', (store) => store.getAllKeys());
  return req.result;
}

// Clears the records up to key `upTo` (all without it): those kept since,
// by another tab, were never asked about.
export async function clearRecords(upTo) {
  await inStore('readwrite',
    (store) => (upTo === undefined ? store.clear() : store.delete(IDBKeyRange.upperBound(upTo))));
}
