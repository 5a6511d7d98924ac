export function exercise(kind: string, vesk: typeof import('vesksdk'), corePath: string, build?: string): Promise<void>;
export function sameNames(kind: string, declared: string[], exported: string[]): void;
export function storesKept(vesk: typeof import('vesksdk')): Promise<void>;
