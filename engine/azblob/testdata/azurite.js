// Starts azurite's Blob service on the loopback interface, in memory, with one account, no
// telemetry, and prints the bound port.
// Usage: node azurite.js <node_modules directory> <working directory> <account> <key>
const path = require('path');
const main = path.join(process.argv[2], 'azurite', 'dist', 'src', 'blob', 'main.js');
process.chdir(process.argv[3]);
process.env.AZURITE_ACCOUNTS = process.argv[4] + ':' + process.argv[5];
console.log = (...args) => {
  const m = /listens on https?:\/\/127\.0\.0\.1:(\d+)/.exec(args.join(' '));
  if (m) process.stdout.write(m[1] + '\n');
};
console.warn = () => {};
process.argv = [process.argv[0], main, '--blobHost', '127.0.0.1', '--blobPort', '0', '--inMemoryPersistence',
  '--disableTelemetry', '--skipApiVersionCheck', '--disableProductStyleUrl', '--silent'];
require(main);
