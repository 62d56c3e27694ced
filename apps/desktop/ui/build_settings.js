// Settings of the build; the build writes its own values into the copy it
// embeds (ZANTHERA_REGISTRATION_URL).
export const REGISTRATION_URL = "https://zanthera.com/signup";
