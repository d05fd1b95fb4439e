// Build settings of the pages. The build writes this module from its cache
// settings; this default keeps analytics off (an empty key sends nothing).
export const analytics = Object.freeze({ key: '', host: '' });
export const supportEmail = 'support@quorl.com';
