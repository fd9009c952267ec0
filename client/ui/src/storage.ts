// The page's local storage. It may refuse reads and writes (switched off, its quota spent): the
// page then goes on with its own copy.

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Kept in the page's state only.
  }
}
