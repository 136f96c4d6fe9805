// Starts the emulated Telegram Bot API (telegram-test-api) on 127.0.0.1:<port> and prints "ready".
// Ends on SIGTERM or when its standard input closes (the test that started it is gone).
const TelegramServer = require('telegram-test-api');

const port = Number(process.argv[2]);
const server = new TelegramServer({port, host : '127.0.0.1', storeTimeout : 600});
server.start().then(() => process.stdout.write('ready\n'));
const stop = () => server.stop().finally(() => process.exit(0));
process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.resume();
