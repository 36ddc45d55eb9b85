// First screen of the command center: mounts into #root until the full interface replaces it.
const root = document.getElementById("root");

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

const shell = element("main", "shell");
const brand = element("header", "brand");
brand.append(element("span", "brand-mark", "T"), element("h1", "brand-name", document.title));
const status = element("p", "status", "Internal pipeline command center");
shell.append(brand, status);
root.replaceChildren(shell);
document.documentElement.dataset.ready = "true";
