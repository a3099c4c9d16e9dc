import { render } from 'preact';
import { App } from './ui/App';
import './styles.css';

const root = document.getElementById('root')!;
root.textContent = '';
render(<App />, root);
// lets measurements tell the static frame's first paint from the app's first render
requestAnimationFrame(() => performance.mark('korvane-app-rendered'));
