import { createMockBridge, type MockBridge, type MockFixtures } from './mockBridge';
import { signedInFixtures } from './fixtures';

/**
 * Installs a fresh mocked shell bridge on jsdom's window (removed again after
 * each test by the setup file). Pass fixtures to start from another state.
 */
export function installMock(fixtures: MockFixtures = signedInFixtures()): MockBridge {
  const bridge = createMockBridge(fixtures);
  bridge.install(window);
  return bridge;
}
