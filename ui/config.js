// Build settings of the pages. The build writes this file from its cache
// settings; this default keeps analytics off (an empty key sends nothing).
window.QUORL_ANALYTICS = { key: '', host: '' };
window.QUORL_SUPPORT_EMAIL = 'support@quorl.com';
