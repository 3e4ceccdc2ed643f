// Wrappers of the remote host, connection and helper request commands.
import { invoke } from "../../bridge";
import type { RemoteConnectionInfo, RemoteHost } from "./remoteModel";

export interface RemoteHostListing {
    hosts: RemoteHost[];
    discoveryError?: string | null;
}

export interface RemoteCommands {
    listHosts(): Promise<RemoteHostListing>;
    saveHost(host: RemoteHost): Promise<RemoteHost>;
    deleteHost(hostId: string): Promise<void>;
    connect(host: RemoteHost): Promise<RemoteConnectionInfo>;
    getConnection(hostId: string): Promise<RemoteConnectionInfo>;
    disconnect(hostId: string): Promise<RemoteConnectionInfo>;
    authInput(hostId: string, data: string): Promise<void>;
    request<T>(hostId: string, method: string, params: Record<string, unknown>): Promise<T>;
}

export const remoteCommands: RemoteCommands = {
    listHosts: () => invoke<RemoteHostListing>("list_remote_hosts"),
    saveHost: (host) => invoke<RemoteHost>("save_remote_host", { host }),
    deleteHost: (hostId) => invoke<void>("delete_remote_host", { hostId }),
    connect: (host) => invoke<RemoteConnectionInfo>("connect_remote_host", { host }),
    getConnection: (hostId) => invoke<RemoteConnectionInfo>("get_remote_connection", { hostId }),
    disconnect: (hostId) => invoke<RemoteConnectionInfo>("disconnect_remote_host", { hostId }),
    authInput: (hostId, data) => invoke<void>("remote_auth_input", { hostId, data }),
    request: <T,>(hostId: string, method: string, params: Record<string, unknown>) => invoke<T>("remote_request", { hostId, method, params }),
};
