// Starts s3rver on the loopback interface and prints the bound port.
// Usage: node s3rver.js <node_modules directory> <data directory>
const S3rver = require(require('path').join(process.argv[2], 's3rver'));
new S3rver({ address: '127.0.0.1', port: 0, directory: process.argv[3], silent: true })
  .run()
  .then((addr) => { process.stdout.write(addr.port + '\n'); })
  .catch((err) => { process.stderr.write(String(err) + '\n'); process.exit(1); });
