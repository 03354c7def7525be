import { render } from 'preact';
import { App } from './app/App';
import { FrameState } from './app/frame';
import { linkShell } from './app/shell-link';
import { ConnectionSet } from './conn/connection-set';
import { connectHost } from './host/bridge';
import './styles.css';

const set = new ConnectionSet({ search: location.search });
const bridge = connectHost();
linkShell(set, bridge);
const root = document.getElementById('app');
if (root) render(<App panel={{ set, bridge, frame: new FrameState(set) }} />, root);
