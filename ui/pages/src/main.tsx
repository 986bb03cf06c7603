import { createRoot } from 'react-dom/client';
import { AppView } from './AppView';
import './style.css';

createRoot(document.getElementById('root')!).render(<AppView />);
