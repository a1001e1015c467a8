// A script of the shell's own origin: the set's script hashes name it in every document's policy.
window.siteScript = true;
