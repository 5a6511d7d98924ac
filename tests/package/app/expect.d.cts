export function exercise(kind: string, vesk: typeof import('vesksdk'), corePath: string): Promise<void>;
