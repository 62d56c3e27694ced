// Settings of the build; the build writes its own values into the copy it
// embeds (ZANTHERA_REGISTRATION_URL, ZANTHERA_WORKER_GUIDE_URL,
// ZANTHERA_WORKER_SKILL_URL).
export const REGISTRATION_URL = "https://zanthera.com/signup";
export const WORKER_GUIDE_URL = "https://zanthera.com/guide/worker";
export const WORKER_SKILL_URL = "https://zanthera.com/guide/worker/skill.md";
