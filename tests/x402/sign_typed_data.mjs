// Signs EIP-712 typed data (JSON on stdin) with a fixed test key through
// viem; prints the 0x-hex signature. Argument "address" prints the address.
import { privateKeyToAccount } from "viem/accounts";
const account = privateKeyToAccount("0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d");
if (process.argv[2] === "address") {
  process.stdout.write(account.address);
} else {
  let text = "";
  process.stdin.on("data", (c) => (text += c));
  process.stdin.on("end", async () => {
    const td = JSON.parse(text);
    const { EIP712Domain, ...types } = td.types;
    const sig = await account.signTypedData({ domain: td.domain, types, primaryType: td.primaryType, message: td.message });
    process.stdout.write(sig);
  });
}
