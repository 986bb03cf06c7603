import { createRoot } from 'react-dom/client';
import './style.css';

function AppView() {
  return <main><h1>Pendrel</h1></main>;
}

createRoot(document.getElementById('root')!).render(<AppView />);
