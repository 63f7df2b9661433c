import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import HighlightToolbar from './HighlightToolbar';

const props = () => ({
  visible: true,
  position: { top: 30, left: 40 },
  selectedColor: '#FFEB3B',
  onColorSelect: vi.fn(),
  onCreateHighlight: vi.fn(),
  onClose: vi.fn(),
});

describe('HighlightToolbar', () => {
  it('renders nothing when hidden', () => {
    const { container } = render(<HighlightToolbar {...props()} visible={false} />);
    expect(container.innerHTML).toBe('');
  });

  it('picks a colour, creates, and closes only on a mouse-down outside', () => {
    const p = props();
    render(<HighlightToolbar {...p} />);
    const bar = screen.getByTestId('highlight-toolbar');
    expect(bar.style.top).toBe('30px');
    expect(bar.style.left).toBe('40px');
    const buttons = bar.querySelectorAll('button');
    expect([...buttons].slice(0, 5).map((b) => b.title)).toEqual(['Yellow', 'Green', 'Blue', 'Pink', 'Orange']);
    fireEvent.click(screen.getByTitle('Pink'));
    expect(p.onColorSelect).toHaveBeenCalledWith('#E91E63');
    fireEvent.mouseDown(screen.getByTitle('Blue'));
    expect(p.onClose).not.toHaveBeenCalled();
    fireEvent.click(buttons[5]);
    expect(p.onCreateHighlight).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(document.body);
    expect(p.onClose).toHaveBeenCalledTimes(1);
  });
});
